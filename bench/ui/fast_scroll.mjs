// Pages drawn in time while the column scrolls fast: the reader and pdf.js's own `PDFViewer` side by
// side in the same browser, on the 2,000-page book at the same page width and in a view of the same
// size. From pages 100 and 1,500, each scrolls down at a constant speed (a number of its own pages
// per second) for 4 s; every frame the share of the page area in view that shows no drawn canvas is
// sampled, and once the scroll stops, the time until every page in view has its canvas. Then the
// canvases alive. A page counts as drawn once its canvas is in the page: the reader inserts it when
// it is drawn, PDFViewer after its first painted slice.
import { book2000 } from "../../e2e/support/books.mjs";
import { viewport } from "../../e2e/support/browser.mjs";
import { SCALE } from "./first_render.mjs";
import { startPdfjsPages } from "./pdfjs_pages.mjs";
import { choosePdf, median, openReaderPage, spread } from "./reader_page.mjs";

const PAGES = 2000;
const RUNS = 3;
const STARTS = [100, 1500];
const SPEEDS = [5, 10];
const SCROLL_MS = 4000;
/** The reader's blank share may exceed PDFViewer's by this many points at most. */
const GOAL_POINTS = 5;
/** How long the pages in view may take to be drawn before a scroll, and after it. */
const INK_LIMIT_MS = 10_000;
/** Quiet before each scroll, once the pages in view are drawn (pages near them are drawn too). */
const SETTLE_MS = 1000;
const LIMIT_MS = 60_000;

/** How each viewer's page is read: its scrolling container, the element of each page in page
 *  order, the page's box within it, and the canvas that shows it drawn. */
const READER = { container: ".viewer-column", pages: ".page-wrapper", boxIsChild: true, canvas: ".page-canvas canvas" };
const PDF_VIEWER = { container: "#container", pages: ".page", boxIsChild: false, canvas: ".canvasWrapper canvas" };

/** In the page: goes to page `start` as a scrollbar drag would, waits until the pages in view are
 *  drawn and a quiet time has passed, then scrolls down at `pagesPerSecond` (the distance from the
 *  start page's top to the next page's, per page) for `scrollMs`. Answers the mean blank share over
 *  the frames, the time from the scroll's end until every page in view was drawn, and the canvases
 *  alive then. */
function scrollAndSample({ sel, start, pagesPerSecond, scrollMs, settleMs, inkLimitMs }) {
  const column = document.querySelector(sel.container);
  const pages = [...column.querySelectorAll(sel.pages)];
  const boxOf = (n) => (sel.boxIsChild ? pages[n - 1].firstElementChild : pages[n - 1]);
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const topOf = (n) => boxOf(n).getBoundingClientRect().top - column.getBoundingClientRect().top + column.scrollTop;
  /** The page area in view and the part of it not drawn, by binary search over the pages. */
  const blank = () => {
    const view = column.getBoundingClientRect();
    const left = view.left + column.clientLeft;
    const top = view.top + column.clientTop;
    const right = left + column.clientWidth;
    const bottom = top + column.clientHeight;
    let lo = 1;
    let hi = pages.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (boxOf(mid).getBoundingClientRect().bottom <= top) lo = mid + 1;
      else hi = mid;
    }
    let area = 0;
    let empty = 0;
    for (let n = lo; n <= pages.length; n++) {
      const box = boxOf(n);
      // The page within its border (PDFViewer draws its shadow in the border).
      const outer = box.getBoundingClientRect();
      if (outer.top >= bottom) break;
      const r = { left: outer.left + box.clientLeft, top: outer.top + box.clientTop };
      Object.assign(r, { right: r.left + box.clientWidth, bottom: r.top + box.clientHeight });
      const seen = Math.max(0, Math.min(r.right, right) - Math.max(r.left, left)) * Math.max(0, Math.min(r.bottom, bottom) - Math.max(r.top, top));
      area += seen;
      if (!box.querySelector(sel.canvas)) empty += seen;
    }
    return area ? empty / area : 0;
  };
  /** The time until every page in view has ink, counted from `from`. */
  const inked = async (from = performance.now(), what = "") => {
    while (blank() > 0) {
      if (performance.now() - from > inkLimitMs) throw new Error(`the pages in view were not drawn within ${inkLimitMs} ms${what}`);
      await frame();
    }
    return performance.now() - from;
  };
  return (async () => {
    column.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    column.scrollTop = topOf(start);
    await frame();
    await inked();
    await new Promise((resolve) => setTimeout(resolve, settleMs));
    await inked();
    const speed = (pagesPerSecond * (topOf(start + 1) - topOf(start))) / 1000;
    const from = column.scrollTop;
    const t0 = performance.now();
    const shares = [];
    let end;
    for (;;) {
      await frame();
      const t = Math.min(performance.now() - t0, scrollMs);
      column.scrollTop = from + speed * t;
      shares.push(blank());
      if (t >= scrollMs) {
        end = performance.now();
        break;
      }
    }
    const inkMs = await inked(end, " of the scroll's end");
    const canvases = [...document.querySelectorAll("canvas")];
    return {
      blank: shares.reduce((a, b) => a + b, 0) / shares.length,
      inkMs,
      canvases: canvases.length,
      megapixels: canvases.reduce((sum, c) => sum + c.width * c.height, 0) / 1e6,
    };
  })();
}

/** The reader on the book, and the size of its column. */
async function openReader(browser, reader, file) {
  const page = await openReaderPage(browser, reader);
  await choosePdf(page, file, PAGES);
  await page.locator('[data-page="1"] .page-canvas canvas').waitFor({ timeout: LIMIT_MS });
  const size = await page.evaluate(() => {
    const column = document.querySelector(".viewer-column");
    return { width: column.clientWidth, height: column.clientHeight };
  });
  return { page, size };
}

/** PDFViewer on the book, its container given the reader's column's size. */
async function openPdfViewer(browser, url, file, size) {
  const page = await (await browser.newContext({ viewport })).newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.benchReady);
  await page.evaluate(({ width, height }) => Object.assign(document.getElementById("container").style, { right: "auto", bottom: "auto", width: `${width}px`, height: `${height}px` }), size);
  await page.setInputFiles("#file", file);
  // Every page has its own size once PDFViewer has fetched them all.
  await page.waitForFunction(() => window.pagesLoadedAt !== undefined, null, { timeout: LIMIT_MS });
  return page;
}

const percent = (values) => spread(values.map((v) => v * 100), 1);

export async function benchFastScroll(browser, reader) {
  const file = book2000();
  const peers = await startPdfjsPages(SCALE);
  /** results[viewer][speed] = one entry per run and start page */
  const results = { reader: {}, viewer: {} };
  for (const which of Object.keys(results)) for (const speed of SPEEDS) results[which][speed] = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      // Each viewer in a page of its own, opened afresh every run; the order turns each run.
      const { page: readerPage, size } = await openReader(browser, reader, file);
      const viewerPage = await openPdfViewer(browser, peers.viewerUrl, file, size);
      const pages = { reader: [readerPage, READER], viewer: [viewerPage, PDF_VIEWER] };
      const order = run % 2 ? ["viewer", "reader"] : ["reader", "viewer"];
      for (const start of STARTS) {
        for (const speed of SPEEDS) {
          for (const which of order) {
            const [page, sel] = pages[which];
            await page.bringToFront();
            const args = { sel, start, pagesPerSecond: speed, scrollMs: SCROLL_MS, settleMs: SETTLE_MS, inkLimitMs: INK_LIMIT_MS };
            results[which][speed].push(await page.evaluate(scrollAndSample, args));
          }
        }
      }
      await readerPage.context().close();
      await viewerPage.context().close();
    }
  } finally {
    await peers.stop();
  }
  const lines = [
    `constant-speed scroll down the ${PAGES}-page book at ${SCALE * 100} %, ${SCROLL_MS / 1000} s from pages ${STARTS.join(" and ")}, reader and pdf.js PDFViewer side by side, min/median/max of ${RUNS} runs x ${STARTS.length} starts:`,
  ];
  for (const speed of SPEEDS) {
    const [r, v] = [results.reader[speed], results.viewer[speed]];
    const pick = (list, key) => list.map((x) => x[key]);
    const gap = (median(pick(r, "blank")) - median(pick(v, "blank"))) * 100;
    lines.push(
      `  ${speed} pages/s: blank share of the view reader ${percent(pick(r, "blank"))} %, PDFViewer ${percent(pick(v, "blank"))} % (median gap ${gap.toFixed(1)} points, goal <= ${GOAL_POINTS})`,
      `    scroll's end to ink on every page in view: reader ${spread(pick(r, "inkMs"))} ms, PDFViewer ${spread(pick(v, "inkMs"))} ms`,
      `    canvases alive at the end: reader ${spread(pick(r, "canvases"))} (${spread(pick(r, "megapixels"), 1)} Mpx), PDFViewer ${spread(pick(v, "canvases"))} (${spread(pick(v, "megapixels"), 1)} Mpx)`,
    );
  }
  return lines;
}
