// Text extraction of every page, as the indexing run does it in the browser, against pdftotext
// (poppler-utils) on the same file. The browser's time runs from the click on "Index now" to the
// start of the index_document_cmd call that carries the extracted pages: every page's text
// content, its grouping into lines, the audit check and the encoding of the call. Each run opens
// the file in a fresh page and asks once page 1 is drawn, so that the first page's drawing (a
// scanned page's image takes long to decode) does not hold up the extraction behind it.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { testdataDir } from "../../e2e/support/processes.mjs";
import { answerDone, askAndIndex, choosePdf, median, openReaderPage } from "./reader_page.mjs";

const BROWSER_RUNS = 3;
const PDFTOTEXT_RUNS = 5;
const GOAL_RATIO = 5;

/** The test PDFs the reader opens (no password, not damaged beyond repair), with page counts. */
function openablePdfs() {
  const dir = path.join(testdataDir, "pdfs");
  const expected = (name) => {
    const file = path.join(dir, "expected", name);
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
  };
  return readdirSync(dir)
    .filter((f) => f.endsWith(".pdf"))
    .sort()
    .flatMap((file) => {
      const base = file.slice(0, -4);
      const plain = expected(`${base}.json`);
      const withoutPassword = expected(`${base}.nopassword.json`);
      if (!plain || plain.ok === false || withoutPassword?.ok === false) return [];
      return [{ file: path.join(dir, file), name: file, pages: plain.numPages }];
    });
}

function pdftotextMs(file) {
  const times = [];
  for (let i = 0; i < PDFTOTEXT_RUNS; i++) {
    const start = process.hrtime.bigint();
    const run = spawnSync("pdftotext", ["-q", file, "-"], { stdio: ["ignore", "ignore", "ignore"] });
    if (run.error) throw run.error;
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(times);
}

/** Time for pages drawn after page 1 (those also in view) to finish. */
const SETTLE_MS = 500;

async function browserMs(browser, reader, pdf) {
  const times = [];
  for (let i = 0; i < BROWSER_RUNS; i++) {
    const page = await openReaderPage(browser, reader);
    await page.evaluate(() => {
      document.addEventListener(
        "click",
        (e) => {
          if (e.target.closest("button")?.textContent === "Index now") window.indexClickedAt = performance.now();
        },
        true,
      );
      // The indexing call leaves on the page's command socket.
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (text) {
        if (window.indexSentAt === undefined && String(text).includes('"cmd":"index_document_cmd"')) window.indexSentAt = performance.now();
        return send.call(this, text);
      };
    });
    await choosePdf(page, pdf.file, pdf.pages);
    await page.locator('[data-page="1"] canvas').waitFor();
    await page.waitForTimeout(SETTLE_MS);
    await askAndIndex(page, "What is this document about?");
    await answerDone(page);
    times.push(
      await page.evaluate(() => window.indexSentAt - window.indexClickedAt),
    );
    await page.context().close();
  }
  return median(times);
}

export async function benchExtraction(browser, reader) {
  const lines = [];
  let browserTotal = 0;
  let peerTotal = 0;
  for (const pdf of openablePdfs()) {
    const ours = await browserMs(browser, reader, pdf);
    const peer = pdftotextMs(pdf.file);
    browserTotal += ours;
    peerTotal += peer;
    lines.push(
      `extraction ${pdf.name} (${pdf.pages} p.): browser ${ours.toFixed(1)} ms, pdftotext ${peer.toFixed(1)} ms, ratio ${(ours / peer).toFixed(2)}x`,
    );
  }
  lines.push(
    `extraction, all files: browser ${browserTotal.toFixed(0)} ms, pdftotext ${peerTotal.toFixed(0)} ms, ratio ${(browserTotal / peerTotal).toFixed(2)}x (goal: within ${GOAL_RATIO}x)`,
  );
  return lines;
}
