// Canvas pixels alive, the JavaScript heap and the renderer's memory while the reader scrolls the
// whole 1,200-page book two views' height at a time (each step waiting for the page at the view's
// centre to be drawn), printed at several points of the scroll: bounded if they do not grow with
// the pages scrolled.
import { book1200 } from "../../e2e/support/books.mjs";
import { heapMb, pageRendererPids, processMb } from "./memory.mjs";
import { choosePdf, openReaderPage, scrollThrough } from "./reader_page.mjs";

const PAGES = 1200;
const CHECKPOINTS = [1, 100, 300, 600, 900, PAGES];

/** Canvases in the document and the sum of their width × height, in megapixels. */
const canvasPixels = (page) =>
  page.evaluate(() => {
    const canvases = [...document.querySelectorAll("canvas")];
    return { count: canvases.length, megapixels: canvases.reduce((sum, c) => sum + c.width * c.height, 0) / 1e6 };
  });

export async function benchScrollMemory(browser, reader) {
  const page = await openReaderPage(browser, reader);
  const cdp = await page.context().newCDPSession(page);
  await choosePdf(page, book1200(), PAGES);
  await page.locator('[data-page="1"] .page-canvas canvas').waitFor();
  const pids = await pageRendererPids(browser);
  const lines = [`scrolling the ${PAGES}-page book at 150 %:`];
  let undrawnSteps = 0;
  for (const target of CHECKPOINTS) {
    const { shown, undrawn } = await scrollThrough(page, target);
    undrawnSteps += undrawn;
    const { count, megapixels } = await canvasPixels(page);
    const heap = await heapMb(cdp);
    const { rss } = processMb(pids);
    lines.push(
      `  at page ${String(shown).padStart(4)}: ${count} canvases, ${megapixels.toFixed(1)} Mpx alive, JS heap ${heap.toFixed(1)} MB, renderer RSS ${rss.toFixed(0)} MB`,
    );
  }
  if (undrawnSteps) lines.push(`  (${undrawnSteps} steps did not see their page drawn in time)`);
  await page.context().close();
  return lines;
}
