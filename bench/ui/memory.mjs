// The page's memory with freeculture.pdf open and page 1 drawn, in the reader and in pdf.js's own
// `PDFViewer`: the renderer process's resident and proportional set sizes (its main thread, the
// pdf.js worker, which is a thread of it, and the canvases' pixels), from /proc of the renderer that
// runs the page's worker, and its main thread's JavaScript heap after a garbage collection.
import { readdirSync, readFileSync } from "node:fs";
import { viewport } from "../../e2e/support/browser.mjs";
import { pdfPath } from "../../e2e/support/processes.mjs";
import { startPdfjsPages } from "./pdfjs_pages.mjs";
import { SCALE } from "./first_render.mjs";
import { choosePdf, openReaderPage } from "./reader_page.mjs";

const FILE = "freeculture.pdf";
const PAGES = 352;
/** Time for the pages near page 1 to be measured and drawn after page 1 shows. */
const SETTLE_MS = 2000;
const MB = 1024 * 1024;

/** The main thread's JavaScript heap after a garbage collection, in MB. */
export async function heapMb(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / MB;
}

/** Whether the process has a thread the browser names as a dedicated worker's. */
const runsWorker = (pid) =>
  readdirSync(`/proc/${pid}/task`).some((tid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").startsWith("DedicatedWorker");
    } catch {
      return false; // the thread has ended
    }
  });

/**
 * The ids of the renderer processes that run a dedicated worker: with one page open, that page's
 * (the browser keeps spare and blank renderers beside it, which run none).
 */
export async function pageRendererPids(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  await cdp.detach();
  return processInfo.filter((p) => p.type === "renderer" && runsWorker(p.id)).map((p) => p.id);
}

/** Resident and proportional set sizes in MB, summed over the processes. */
export function processMb(pids) {
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    rss += Number(/^Rss:\s+(\d+) kB/m.exec(rollup)[1]) / 1024;
    pss += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) / 1024;
  }
  return { rss, pss };
}

/** Opens a page with `open`, runs `load` on it and measures. */
async function measure(browser, open, load) {
  const page = await open();
  await load(page);
  await page.waitForTimeout(SETTLE_MS);
  const cdp = await page.context().newCDPSession(page);
  const heap = await heapMb(cdp);
  const pids = await pageRendererPids(browser);
  const { rss, pss } = processMb(pids);
  await page.context().close();
  return `renderer RSS ${rss.toFixed(0)} MB, PSS ${pss.toFixed(0)} MB (${pids.length} process${pids.length === 1 ? "" : "es"}), main-thread JS heap ${heap.toFixed(1)} MB`;
}

export async function benchMemory(browser, reader) {
  const peers = await startPdfjsPages(SCALE);
  try {
    const ours = await measure(
      browser,
      () => openReaderPage(browser, reader),
      async (page) => {
        await choosePdf(page, pdfPath(FILE), PAGES);
        await page.locator('[data-page="1"] .page-canvas canvas').waitFor();
      },
    );
    const theirs = await measure(
      browser,
      async () => (await browser.newContext({ viewport })).newPage(),
      async (page) => {
        await page.goto(peers.viewerUrl);
        await page.waitForFunction(() => window.benchReady);
        await page.setInputFiles("#file", pdfPath(FILE));
        await page.waitForFunction(() => window.firstPageAt !== undefined);
      },
    );
    return [`page memory with ${FILE} open (${PAGES} p.): reader ${ours}`, `  pdf.js PDFViewer ${theirs}`];
  } finally {
    await peers.stop();
  }
}
