// Time from choosing a long PDF to its first page on screen, against pdf.js alone doing
// getDocument and the first render of that page, in the same page of the same browser. The reader's
// time runs from the picker's change event to the insertion of page 1's canvas (which the viewer
// inserts once both the canvas and the text layer are drawn); pdf.js's from getDocument with the
// bytes in hand to the end of rendering page 1 at the same scale into a canvas.
import { readFileSync } from "node:fs";
import path from "node:path";
import { pdfPath, repoRoot } from "../../e2e/support/processes.mjs";
import { choosePdf, median, openReaderPage } from "./reader_page.mjs";

const FILE = "freeculture.pdf";
const PAGES = 352;
const RUNS = 5;
const GOAL_OVERHEAD_MS = 100;
/** The viewer's initial zoom. */
const SCALE = 1.5;

const pdfjsBuild = path.join(repoRoot, "ui/node_modules/pdfjs-dist/build");
// Served on the reader's own origin, so the page may import them and start the worker.
const served = {
  "/__bench/pdf.min.mjs": { file: path.join(pdfjsBuild, "pdf.min.mjs"), type: "text/javascript" },
  "/__bench/pdf.worker.min.mjs": { file: path.join(pdfjsBuild, "pdf.worker.min.mjs"), type: "text/javascript" },
  "/__bench/document.pdf": { file: pdfPath(FILE), type: "application/pdf" },
};

async function serveBenchFiles(page, origin) {
  await page.route(`${origin}/__bench/**`, (route) => {
    const entry = served[new URL(route.request().url()).pathname];
    if (!entry) return route.fulfill({ status: 404 });
    return route.fulfill({ status: 200, contentType: entry.type, body: readFileSync(entry.file) });
  });
}

async function readerMs(page) {
  await page.evaluate(() => {
    document.addEventListener("change", () => (window.chosenAt = performance.now()), true);
    new MutationObserver((_, observer) => {
      if (document.querySelector('[data-page="1"] .page-canvas canvas')) {
        window.firstPageAt = performance.now();
        observer.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true });
  });
  await choosePdf(page, pdfPath(FILE), PAGES);
  await page.waitForFunction(() => window.firstPageAt !== undefined);
  return page.evaluate(() => window.firstPageAt - window.chosenAt);
}

async function pdfjsMs(page) {
  return page.evaluate(async (scale) => {
    const pdfjs = await import("/__bench/pdf.min.mjs");
    pdfjs.GlobalWorkerOptions.workerSrc = "/__bench/pdf.worker.min.mjs";
    const bytes = new Uint8Array(await (await fetch("/__bench/document.pdf")).arrayBuffer());
    const start = performance.now();
    const doc = await pdfjs.getDocument({
      data: bytes,
      cMapUrl: "/pdfjs/cmaps/",
      cMapPacked: true,
      standardFontDataUrl: "/pdfjs/standard_fonts/",
    }).promise;
    const page = await doc.getPage(1);
    const viewport = page.getViewport({ scale });
    const canvas = document.createElement("canvas");
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    await page.render({ canvasContext: canvas.getContext("2d"), viewport }).promise;
    const elapsed = performance.now() - start;
    await doc.destroy();
    return elapsed;
  }, SCALE);
}

export async function benchFirstRender(browser, reader) {
  const ours = [];
  const peer = [];
  for (let i = 0; i < RUNS; i++) {
    // A fresh page each run; which of the two goes first alternates, so neither always finds the
    // other's fonts and worker script in the cache.
    const page = await openReaderPage(browser, reader);
    await serveBenchFiles(page, reader.origin);
    if (i % 2 === 0) {
      ours.push(await readerMs(page));
      peer.push(await pdfjsMs(page));
    } else {
      peer.push(await pdfjsMs(page));
      ours.push(await readerMs(page));
    }
    await page.context().close();
  }
  const a = median(ours);
  const b = median(peer);
  return [
    `first page of ${FILE} (${PAGES} p.): reader ${a.toFixed(0)} ms from choosing it, pdf.js getDocument + render ${b.toFixed(0)} ms, overhead ${(a - b).toFixed(0)} ms, ratio ${(a / b).toFixed(2)}x (goal: overhead under ${GOAL_OVERHEAD_MS} ms)`,
  ];
}
