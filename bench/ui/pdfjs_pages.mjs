// Two small pages on a loopback server of the benchmark, each with a file input, that open the
// chosen PDF with pdfjs-dist as the reader's peers: pdf.js's own `PDFViewer` component (its web
// viewer), and pdf.js alone (getDocument, then page 1 rendered into a canvas), both drawing page 1
// as wide as the reader does at its initial zoom. Each notes `chosenAt` at the input's change event
// and `firstPageAt` once page 1 is drawn.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { repoRoot } from "../../e2e/support/processes.mjs";

const pdfjsDir = path.join(repoRoot, "ui/node_modules/pdfjs-dist");
const TYPES = { ".mjs": "text/javascript", ".css": "text/css", ".bcmap": "application/octet-stream", ".pfb": "application/octet-stream", ".ttf": "font/ttf", ".svg": "image/svg+xml" };

// The reader's options for getDocument, eval off as the reader's page policy forces.
const OPEN = `{ data, cMapUrl: "/pdfjs/cmaps/", cMapPacked: true, standardFontDataUrl: "/pdfjs/standard_fonts/", isEvalSupported: false }`;

const pageOf = (head, body, script) => `<!doctype html><html><head><meta charset="utf-8">${head}</head><body>
<input id="file" type="file" accept="application/pdf">${body}
<script type="module">
const pdfjsLib = await import("/pdfjs/build/pdf.min.mjs");
globalThis.pdfjsLib = pdfjsLib;
pdfjsLib.GlobalWorkerOptions.workerSrc = "/pdfjs/build/pdf.worker.min.mjs";
const input = document.getElementById("file");
${script}
window.benchReady = true;
</script></body></html>`;

const VIEWER_PAGE = (scale) =>
  pageOf(
    `<link rel="stylesheet" href="/pdfjs/web/pdf_viewer.css">`,
    `<div id="container" style="position:absolute;top:32px;left:0;right:0;bottom:0;overflow:auto"><div id="viewer" class="pdfViewer"></div></div>`,
    `const { EventBus, PDFLinkService, PDFViewer } = await import("/pdfjs/web/pdf_viewer.mjs");
const eventBus = new EventBus();
const linkService = new PDFLinkService({ eventBus });
const viewer = new PDFViewer({ container: document.getElementById("container"), eventBus, linkService });
linkService.setViewer(viewer);
// The viewer's zoom counts 96 CSS pixels to 72 PDF units, the reader's one to one.
eventBus.on("pagesinit", () => { viewer.currentScale = ${scale} / pdfjsLib.PixelsPerInch.PDF_TO_CSS_UNITS; });
eventBus.on("pagesloaded", () => (window.pagesLoadedAt = performance.now()));
eventBus.on("pagerendered", ({ pageNumber }) => {
  if (pageNumber === 1 && window.firstPageAt === undefined) window.firstPageAt = performance.now();
});
input.addEventListener("change", async () => {
  window.chosenAt = performance.now();
  const data = new Uint8Array(await input.files[0].arrayBuffer());
  const doc = await pdfjsLib.getDocument(${OPEN}).promise;
  viewer.setDocument(doc);
  linkService.setDocument(doc);
});`,
  );

const ALONE_PAGE = (scale) =>
  pageOf(
    "",
    "",
    `input.addEventListener("change", async () => {
  window.chosenAt = performance.now();
  const data = new Uint8Array(await input.files[0].arrayBuffer());
  const doc = await pdfjsLib.getDocument(${OPEN}).promise;
  const page = await doc.getPage(1);
  const viewport = page.getViewport({ scale: ${scale} });
  const canvas = document.createElement("canvas");
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  document.body.append(canvas);
  await page.render({ canvasContext: canvas.getContext("2d"), viewport }).promise;
  window.firstPageAt = performance.now();
});`,
  );

/** Starts the server; `scale` is the reader's zoom, the one page 1 is drawn at (in PDF units to CSS
 *  pixels). */
export async function startPdfjsPages(scale) {
  const pages = { "/viewer.html": VIEWER_PAGE(scale), "/alone.html": ALONE_PAGE(scale) };
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, "http://127.0.0.1");
    if (pages[pathname]) {
      res.writeHead(200, { "content-type": "text/html" }).end(pages[pathname]);
      return;
    }
    const file = path.join(pdfjsDir, path.normalize(pathname.replace(/^\/pdfjs\//, "/")));
    if (!pathname.startsWith("/pdfjs/") || !file.startsWith(pdfjsDir + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    viewerUrl: `${origin}/viewer.html`,
    aloneUrl: `${origin}/alone.html`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
