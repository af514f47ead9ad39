// Long books made from the test PDFs by repeating their pages with qpdf (Debian's), for
// the tests and benchmarks of long documents. The first part's file is qpdf's primary input, so
// the book keeps that file's outline, pointing at the first copy of its pages.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pdfPath } from "./processes.mjs";

const dir = mkdtempSync(path.join(tmpdir(), "quorel-books-"));
process.on("exit", () => rmSync(dir, { recursive: true, force: true }));

/**
 * Writes (once per process) a PDF of the given parts in order, each a test PDF's name, a qpdf page
 * range and how many times it repeats; returns its path.
 * @param {string} name @param {{ file: string, range?: string, times?: number }[]} parts
 */
export function bookOf(name, parts) {
  const out = path.join(dir, name);
  if (existsSync(out)) return out;
  const pages = parts.flatMap(({ file, range = "1-z", times = 1 }) =>
    Array.from({ length: times }, () => [pdfPath(file), range]).flat(),
  );
  execFileSync("qpdf", [pdfPath(parts[0].file), "--pages", ...pages, "--", out]);
  return out;
}

/** 1,200 pages: freeculture.pdf (352 pages, with its outline, 489.6 × 734.4 pt) and then A4 and
 *  letter pages with short texts (nested_outline.pdf × 94, rotation.pdf, whose last page is
 *  turned a quarter), so most pages differ in size from page 1. */
export const book1200 = () =>
  bookOf("book-1200.pdf", [
    { file: "freeculture.pdf" },
    { file: "nested_outline.pdf", times: 94 },
    { file: "rotation.pdf" },
  ]);

/** 2,000 pages of freeculture.pdf, repeated. */
export const book2000 = () =>
  bookOf("book-2000.pdf", [{ file: "freeculture.pdf", times: 5 }, { file: "freeculture.pdf", range: "1-240" }]);

/** Rounds of letter, A4 and small pages (tracemonkey.pdf, nested_outline.pdf, vertical.pdf: 26
 *  pages a round, page 1 a letter page) and one landscape page, rotation.pdf's second, the only
 *  page with the words "landscape layout", at MIXED_LANDSCAPE_PAGE after a round's small pages. */
export const MIXED_PAGES = 1041;
export const MIXED_LANDSCAPE_PAGE = 781;
const round = [{ file: "tracemonkey.pdf" }, { file: "nested_outline.pdf" }, { file: "vertical.pdf" }];
export const bookMixed = () =>
  bookOf("book-mixed.pdf", [
    ...Array.from({ length: 30 }, () => round).flat(),
    { file: "rotation.pdf", range: "2" },
    ...Array.from({ length: 10 }, () => round).flat(),
  ]);
