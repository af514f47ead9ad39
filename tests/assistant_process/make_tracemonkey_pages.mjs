// Writes tracemonkey_pages.json: the PageExtraction values the web UI sends to index_document_cmd
// for the test PDF tracemonkey.pdf, made by the UI's own line grouping (ui/src/indexing/
// extract.ts) over the text items of the pdf.js build the UI pins. Only pages with text are kept,
// as the UI sends them. Run once from the repository root after `npm ci` in ui/:
//   node tests/assistant_process/make_tracemonkey_pages.mjs
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { pdfPath as testPdfPath } from "../../e2e/support/processes.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const ui = join(root, "ui");
const require = createRequire(join(ui, "package.json"));
const esbuild = require("esbuild");

// extract.ts imports only types, so its transpiled form stands alone.
const extractJs = esbuild.transformSync(readFileSync(join(ui, "src/indexing/extract.ts"), "utf8"), {
  loader: "ts",
  format: "esm",
}).code;
const { extractLines } = await import(`data:text/javascript,${encodeURIComponent(extractJs)}`);

const pdfjsDir = dirname(require.resolve("pdfjs-dist/package.json"));
const pdfjs = await import(pathToFileURL(join(pdfjsDir, "legacy/build/pdf.mjs")).href);
pdfjs.GlobalWorkerOptions.workerSrc = pathToFileURL(join(pdfjsDir, "legacy/build/pdf.worker.mjs")).href;

const pdfPath = testPdfPath("tracemonkey.pdf");
const doc = await pdfjs.getDocument({ data: new Uint8Array(readFileSync(pdfPath)), useSystemFonts: false }).promise;
const pages = [];
for (let n = 1; n <= doc.numPages; n++) {
  const content = await (await doc.getPage(n)).getTextContent();
  const extraction = extractLines(content.items, n);
  if (extraction.hasText) pages.push(extraction);
}
writeFileSync(join(here, "tracemonkey_pages.json"), JSON.stringify(pages) + "\n");
console.log(`${pages.length} pages written`);
