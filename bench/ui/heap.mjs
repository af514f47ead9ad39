// The page's JavaScript heap after a garbage collection: with no document, and once a long PDF is
// open with its first page drawn and every page measured.
import { pdfPath } from "../../e2e/support/processes.mjs";
import { choosePdf, openReaderPage } from "./reader_page.mjs";

const FILE = "freeculture.pdf";
const PAGES = 352;
/** Time for the placeholders of every page to be measured after the first page shows. */
const SETTLE_MS = 2000;

async function heapMb(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1024 / 1024;
}

export async function benchHeap(browser, reader) {
  const page = await openReaderPage(browser, reader);
  const cdp = await page.context().newCDPSession(page);
  const empty = await heapMb(cdp);
  await choosePdf(page, pdfPath(FILE), PAGES);
  await page.locator('[data-page="1"] canvas').waitFor();
  await page.waitForTimeout(SETTLE_MS);
  const open = await heapMb(cdp);
  await page.context().close();
  return [`JS heap: ${empty.toFixed(1)} MB with no document, ${open.toFixed(1)} MB with ${FILE} open (${PAGES} p.)`];
}
