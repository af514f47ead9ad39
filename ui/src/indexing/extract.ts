// Page text as lines: the text items of a page are grouped by baseline into lines, each line's
// items joined in reading order (with a space where the gap is wide enough) and boxed by one quad
// in PDF user space. Text drawn a quarter turn round is read in its own turned frame. The back
// end cuts these lines into chunks.
import type { PdfDocument, PdfPage, TextItemLike } from "../pdf/types";
import type { PageExtraction, Quad, TextSpan } from "../records/records";

/** Baselines within this fraction of the median font size lie on one line. */
export const LINE_TOLERANCE_FACTOR = 0.35;
/** A gap wider than this fraction of the left item's font size is a space. */
export const WORD_GAP_FACTOR = 0.18;
/** Stands in for a median font size of 0 (items drawn with a zero transform scale). */
const FALLBACK_FONT_SIZE = 12;

/** An item's box in its reading frame: a frame turned so that the item's text runs along +x. */
export interface TextItemBox {
  str: string;
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  fontSize: number;
}

/** How an item's text runs in user space: along x, or a quarter turn up or down the page (text
 *  drawn turned, as on a page shown rotated). Any other slant is read as along x. */
type Run = "across" | "up" | "down";

/** A quarter turn leaves the transform's x scale `a` at 0; this much of `b` is rounding. */
const QUARTER_TURN_SLACK = 1e-3;

function runOf(a: number, b: number): Run {
  if (b === 0 || Math.abs(a) > Math.abs(b) * QUARTER_TURN_SLACK) return "across";
  return b > 0 ? "up" : "down";
}

/** A point of user space in the reading frame of `run`. */
function toFrame(run: Run, x: number, y: number): [number, number] {
  if (run === "up") return [y, -x];
  if (run === "down") return [-y, x];
  return [x, y];
}

/** A box of the reading frame of `run` back in user space. */
function fromFrame(run: Run, q: Quad): Quad {
  if (run === "up") return { x0: -q.y1, y0: q.x0, x1: -q.y0, y1: q.x1 };
  if (run === "down") return { x0: q.y0, y0: -q.x1, x1: q.y1, y1: -q.x0 };
  return q;
}

/** The item's box from its origin along its text by its width and across it by its height. */
function itemBox(item: TextItemLike & { str: string }): { run: Run; box: TextItemBox } {
  const [a = 0, b = 0, , , e = 0, f = 0] = item.transform ?? [];
  const fontSize = Math.sqrt(a * a + b * b);
  const height = item.height || fontSize;
  const run = runOf(a, b);
  const [x, y] = toFrame(run, e, f);
  return { run, box: { str: item.str, x0: x, y0: y, x1: x + (item.width ?? 0), y1: y + height, fontSize } };
}

function lineSpan(run: Run, boxes: TextItemBox[]): TextSpan {
  const sorted = [...boxes].sort((p, q) => p.x0 - q.x0);
  let text = sorted[0].str;
  for (let i = 1; i < sorted.length; i++) {
    const prev = sorted[i - 1];
    if (sorted[i].x0 - prev.x1 > prev.fontSize * WORD_GAP_FACTOR) text += " ";
    text += sorted[i].str;
  }
  const quad = fromFrame(run, {
    x0: Math.min(...sorted.map((b) => b.x0)),
    y0: Math.min(...sorted.map((b) => b.y0)),
    x1: Math.max(...sorted.map((b) => b.x1)),
    y1: Math.max(...sorted.map((b) => b.y1)),
  });
  return { text: `${text}\n`, quads: [quad] };
}

/** The lines of boxes that all run one way, top of their frame first. */
function groupLines(boxes: TextItemBox[], tolerance: number): TextItemBox[][] {
  // Frame y grows upwards, as PDF y does. The sort is stable, so equal baselines keep their
  // content order.
  const byBaseline = [...boxes].sort((p, q) => q.y0 - p.y0);
  const lines: TextItemBox[][] = [];
  for (const box of byBaseline) {
    const line = lines[lines.length - 1];
    // Compared with the line's last box, so a slowly sloping run of items stays one line.
    if (line && Math.abs(box.y0 - line[line.length - 1].y0) <= tolerance) line.push(box);
    else lines.push([box]);
  }
  return lines;
}

/** The lines of a page from its text-content items, in content order: the items of each
 *  direction of text, in the order the directions first appear, are grouped into lines. */
export function extractLines(items: readonly TextItemLike[], page: number): PageExtraction {
  const byRun = new Map<Run, TextItemBox[]>();
  const sizes: number[] = [];
  for (const item of items) {
    if (typeof item.str !== "string" || item.str.trim() === "") continue;
    const { run, box } = itemBox(item as TextItemLike & { str: string });
    const same = byRun.get(run);
    if (same) same.push(box);
    else byRun.set(run, [box]);
    sizes.push(box.fontSize);
  }
  if (sizes.length === 0) return { page, spans: [], hasText: false };

  sizes.sort((p, q) => p - q);
  const tolerance = (sizes[Math.floor(sizes.length / 2)] || FALLBACK_FONT_SIZE) * LINE_TOLERANCE_FACTOR;
  const spans: TextSpan[] = [];
  for (const [run, boxes] of byRun) {
    for (const line of groupLines(boxes, tolerance)) spans.push(lineSpan(run, line));
  }
  return { page, spans, hasText: true };
}

export async function extractPageText(page: PdfPage, pageNumber: number): Promise<PageExtraction> {
  const content = await page.getTextContent();
  return extractLines(content.items as TextItemLike[], pageNumber);
}

/** Every page of the document, 1 to the page count, one after the other. */
export async function extractAllPages(doc: PdfDocument): Promise<PageExtraction[]> {
  const pages: PageExtraction[] = [];
  for (let n = 1; n <= doc.numPages; n++) {
    pages.push(await extractPageText(await doc.getPage(n), n));
  }
  return pages;
}
