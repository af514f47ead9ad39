// Page text as lines: the text items of a page are grouped by baseline into lines, each line's
// items joined left to right (with a space where the gap is wide enough) and boxed by one quad in
// PDF user space. The back end cuts these lines into chunks.
import type { PdfDocument, PdfPage, TextItemLike } from "../pdf/types";
import type { PageExtraction, Quad, TextSpan } from "../records/records";

/** Baselines within this fraction of the median font size lie on one line. */
export const LINE_TOLERANCE_FACTOR = 0.35;
/** A gap wider than this fraction of the left item's font size is a space. */
export const WORD_GAP_FACTOR = 0.18;
/** Stands in for a median font size of 0 (items drawn with a zero transform scale). */
const FALLBACK_FONT_SIZE = 12;

export interface TextItemBox {
  str: string;
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  fontSize: number;
}

function itemBox(item: TextItemLike & { str: string }): TextItemBox {
  const [a = 0, b = 0, , , e = 0, f = 0] = item.transform ?? [];
  const fontSize = Math.sqrt(a * a + b * b);
  const height = item.height || fontSize;
  return { str: item.str, x0: e, y0: f, x1: e + (item.width ?? 0), y1: f + height, fontSize };
}

function lineSpan(boxes: TextItemBox[]): TextSpan {
  const sorted = [...boxes].sort((p, q) => p.x0 - q.x0);
  let text = sorted[0].str;
  for (let i = 1; i < sorted.length; i++) {
    const prev = sorted[i - 1];
    if (sorted[i].x0 - prev.x1 > prev.fontSize * WORD_GAP_FACTOR) text += " ";
    text += sorted[i].str;
  }
  const quad: Quad = {
    x0: Math.min(...sorted.map((b) => b.x0)),
    y0: Math.min(...sorted.map((b) => b.y0)),
    x1: Math.max(...sorted.map((b) => b.x1)),
    y1: Math.max(...sorted.map((b) => b.y1)),
  };
  return { text: `${text}\n`, quads: [quad] };
}

/** The lines of a page from its text-content items, in content order. */
export function extractLines(items: readonly TextItemLike[], page: number): PageExtraction {
  const boxes: TextItemBox[] = [];
  for (const item of items) {
    if (typeof item.str !== "string" || item.str.trim() === "") continue;
    boxes.push(itemBox(item as TextItemLike & { str: string }));
  }
  if (boxes.length === 0) return { page, spans: [], hasText: false };

  const sizes = boxes.map((b) => b.fontSize).sort((p, q) => p - q);
  const tolerance = (sizes[Math.floor(sizes.length / 2)] || FALLBACK_FONT_SIZE) * LINE_TOLERANCE_FACTOR;

  // Top of the page first: PDF y grows upwards. The sort is stable, so equal baselines keep
  // their content order.
  const byBaseline = [...boxes].sort((p, q) => q.y0 - p.y0);
  const lines: TextItemBox[][] = [];
  for (const box of byBaseline) {
    const line = lines[lines.length - 1];
    // Compared with the line's last box, so a slowly sloping run of items stays one line.
    if (line && Math.abs(box.y0 - line[line.length - 1].y0) <= tolerance) line.push(box);
    else lines.push([box]);
  }
  return { page, spans: lines.map(lineSpan), hasText: true };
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
