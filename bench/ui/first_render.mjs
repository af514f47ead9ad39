// Time from choosing a PDF to its first page drawn, in the reader, in pdf.js's own `PDFViewer`
// and with pdf.js alone (getDocument and a render of page 1), each in a fresh page of the same
// browser, for freeculture.pdf and a 2,000-page book. Each runs from the file input's change event:
// the reader's until page 1's canvas is inserted (it is, once drawn), the PDFViewer's until its
// `pagerendered` of page 1, pdf.js alone's until its render of page 1 has ended; every first page
// is checked to have ink, and the three to be drawn on canvases of the same width. The reader's
// runs also count the long tasks (over 50 ms, as the browser reports them) from the change event
// until every page's wrapper is mounted and page 1's text layer is drawn.
import { book2000 } from "../../e2e/support/books.mjs";
import { viewport } from "../../e2e/support/browser.mjs";
import { pdfPath } from "../../e2e/support/processes.mjs";
import { startPdfjsPages } from "./pdfjs_pages.mjs";
import { choosePdf, hasInk, median, openReaderPage, spread } from "./reader_page.mjs";

const RUNS = 5;
/** The reader's time over PDFViewer's should stay under this. */
const GOAL_RATIO = 1.1;
/** The viewer's initial zoom. */
export const SCALE = 1.5;
const LIMIT_MS = 60_000;
/** The longest main-thread task the reader's opening should have. */
const LONG_TASK_GOAL_MS = 50;

const BOOKS = [
  { name: "freeculture.pdf", file: () => pdfPath("freeculture.pdf"), pages: 352 },
  { name: "the 2,000-page book", file: book2000, pages: 2000 },
];

async function readerMs(browser, reader, file, pages) {
  const page = await openReaderPage(browser, reader);
  await page.evaluate((pages) => {
    document.addEventListener("change", () => (window.chosenAt = performance.now()), true);
    window.longTasks = [];
    new PerformanceObserver((list) => window.longTasks.push(...list.getEntries())).observe({ type: "longtask" });
    new MutationObserver((_, observer) => {
      if (window.firstPageAt === undefined && document.querySelector('[data-page="1"] .page-canvas canvas')) {
        window.firstPageAt = performance.now();
      }
      if (document.querySelector('[data-page="1"] .textLayer') && document.querySelectorAll(".page-wrapper").length === pages) {
        window.settledAt = performance.now();
        observer.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true });
  }, pages);
  await choosePdf(page, file, pages);
  await page.waitForFunction(() => window.settledAt !== undefined, null, { timeout: LIMIT_MS });
  // A long task is reported once it has ended: the one under way at the end is in after a frame.
  const tasks = await page.evaluate(async () => {
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 100)));
    return window.longTasks
      .filter((t) => t.startTime + t.duration >= window.chosenAt && t.startTime <= window.settledAt)
      .map((t) => t.duration);
  });
  return { ...(await measured(page, '[data-page="1"] .page-canvas canvas')), tasks };
}

async function peerMs(browser, url, file, canvasSelector) {
  const page = await (await browser.newContext({ viewport })).newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.benchReady);
  await page.setInputFiles("#file", file);
  return measured(page, canvasSelector);
}

/** The time to page 1 and the width in pixels of the canvas it is drawn on. */
async function measured(page, canvasSelector) {
  await page.waitForFunction(() => window.firstPageAt !== undefined, null, { timeout: LIMIT_MS });
  const ms = await page.evaluate(() => window.firstPageAt - window.chosenAt);
  if (!(await hasInk(page, canvasSelector))) throw new Error(`page 1 drawn blank (${page.url()})`);
  const width = await page.evaluate((selector) => document.querySelector(selector).width, canvasSelector);
  await page.context().close();
  return { ms, width };
}

export async function benchFirstRender(browser, reader) {
  const peers = await startPdfjsPages(SCALE);
  const lines = [];
  try {
    for (const book of BOOKS) {
      const file = book.file();
      const probes = {
        reader: () => readerMs(browser, reader, file, book.pages),
        viewer: () => peerMs(browser, peers.viewerUrl, file, '.page[data-page-number="1"] canvas'),
        alone: () => peerMs(browser, peers.aloneUrl, file, "canvas"),
      };
      const order = Object.keys(probes);
      const times = { reader: [], viewer: [], alone: [] };
      const longest = [];
      const longCounts = [];
      for (let i = 0; i < RUNS; i++) {
        // The order turns each run, so that none always finds the others' fonts and scripts cached.
        const widths = {};
        for (let k = 0; k < order.length; k++) {
          const which = order[(i + k) % order.length];
          const { ms, width, tasks } = await probes[which]();
          times[which].push(ms);
          widths[which] = width;
          if (tasks) {
            longest.push(Math.max(0, ...tasks));
            longCounts.push(tasks.length);
          }
        }
        // Times of pages drawn at different sizes do not compare.
        if (new Set(Object.values(widths)).size > 1) {
          throw new Error(`page 1 of ${book.name} drawn at different canvas widths: ${JSON.stringify(widths)}`);
        }
      }
      const ratios = (peer) => times.reader.map((t, i) => t / times[peer][i]);
      const ratioText = (peer) => {
        const sorted = ratios(peer).sort((a, b) => a - b);
        return `${sorted[0].toFixed(2)}/${median(sorted).toFixed(2)}/${sorted.at(-1).toFixed(2)}x`;
      };
      lines.push(
        `first page of ${book.name} (${book.pages} p.), ms min/median/max of ${RUNS}: reader ${spread(times.reader)}, pdf.js PDFViewer ${spread(times.viewer)}, ratio per run ${ratioText("viewer")} (goal <= ${GOAL_RATIO}x)`,
        `  against pdf.js alone (getDocument + render page 1) ${spread(times.alone)} ms, ratio per run ${ratioText("alone")}`,
        `  reader's long tasks until every wrapper is mounted and page 1's text layer drawn, min/median/max of ${RUNS}: longest ${spread(longest)} ms, count ${spread(longCounts)} (goal: none over ${LONG_TASK_GOAL_MS} ms)`,
      );
    }
  } finally {
    await peers.stop();
  }
  return lines;
}
