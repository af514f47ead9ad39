import { describe, expect, it } from "vitest";
import type { TextItemLike } from "../pdf/types";
import { buildAuditText } from "./audit";
import { extractAllPages, extractLines } from "./extract";
import type { PdfDocument } from "../pdf/types";

/** A text item of font size `size` on baseline `y`, starting at `x`, `width` wide. */
const item = (str: string, x: number, y: number, width: number, size = 10, height = size): TextItemLike => ({
  str,
  transform: [size, 0, 0, size, x, y],
  width,
  height,
});
const texts = (items: TextItemLike[]) => extractLines(items, 1).spans.map((s) => s.text);

describe("extractLines", () => {
  it.each([
    ["1 unit apart at font size 10: no space", 1, "ab\n"],
    ["1.8 units apart: still none", 1.8, "ab\n"],
    ["2 units apart: one space", 2, "a b\n"],
  ])("joins two items on one baseline %s", (_name, gap, expected) => {
    expect(texts([item("a", 0, 700, 5), item("b", 5 + gap, 700, 5)])).toEqual([expected]);
  });

  it.each([
    ["3 units apart share a line (tolerance 3.5)", 3, ["a b\n"]],
    ["4 units apart do not", 4, ["a\n", "b\n"]],
  ])("baselines %s", (_name, dy, expected) => {
    expect(texts([item("a", 0, 700, 5), item("b", 20, 700 - dy, 5)])).toEqual(expected);
  });

  it("compares each item with the line's last one, so a sloping run stays one line", () => {
    expect(texts([item("a", 0, 700, 5), item("b", 5, 698, 5), item("c", 10, 696, 5)])).toEqual(["abc\n"]);
  });

  it("uses the tolerance 12 × 0.35 when every item has a zero transform scale", () => {
    const flat = (str: string, y: number): TextItemLike => ({ str, transform: [0, 0, 0, 0, 0, y], width: 0, height: 0 });
    expect(texts([flat("a", 108), flat("b", 104), flat("c", 99.5)])).toEqual(["ab\n", "c\n"]);
  });

  it("takes the upper middle font size of an even count as the median", () => {
    // Sizes 2, 2, 20, 20: the median is 20 (tolerance 7), not 2 (0.7) or their mean.
    const items = [item("a", 0, 700, 1, 2), item("b", 40, 695, 1, 2), item("c", 80, 690, 1, 20), item("d", 120, 685, 1, 20)];
    expect(texts(items)).toEqual(["a b c d\n"]);
  });

  it("orders lines top first and items left to right, and boxes each line", () => {
    const page = extractLines(
      [item("World", 10, 680, 30), item("there", 40, 700, 25, 10, 0), item("Hello", 0, 700, 30), { str: "" }],
      3,
    );
    expect(page).toEqual({
      page: 3,
      hasText: true,
      spans: [
        { text: "Hello there\n", quads: [{ x0: 0, y0: 700, x1: 65, y1: 710 }] },
        { text: "World\n", quads: [{ x0: 10, y0: 680, x1: 40, y1: 690 }] },
      ],
    });
  });

  it("skips marked-content markers and blank items; a page of them has no text", () => {
    const markers = [{ type: "beginMarkedContent" } as TextItemLike, item("  ", 0, 700, 5), item("\n", 0, 690, 0)];
    expect(extractLines(markers, 2)).toEqual({ page: 2, spans: [], hasText: false });
  });

  it("reads a missing shear as 0 and a diagonal transform's scale as its length", () => {
    const rotated: TextItemLike = { str: "x", transform: [6, 8, -8, 6, 50, 60], width: 4 };
    expect(extractLines([rotated], 1).spans[0].quads).toEqual([{ x0: 50, y0: 60, x1: 54, y1: 70 }]);
  });

  /** A text item drawn a quarter turn round: upwards (`up`) or downwards from (x, y). */
  const turned = (str: string, x: number, y: number, width: number, up = true, size = 12): TextItemLike => ({
    str,
    transform: up ? [0, size, -size, 0, x, y] : [0, -size, size, 0, x, y],
    width,
    height: size,
  });

  it.each([
    [
      "upwards: lines side by side by x, the first leftmost, items bottom to top",
      [turned("two", 114.84, 72, 20), turned("words", 101.04, 100, 30), turned("One", 101.04, 72, 24)],
      [
        { text: "One words\n", quads: [{ x0: 89.04, y0: 72, x1: 101.04, y1: 130 }] },
        { text: "two\n", quads: [{ x0: 102.84, y0: 72, x1: 114.84, y1: 92 }] },
      ],
    ],
    [
      "downwards: the first line rightmost, items top to bottom",
      [turned("b", 300, 500, 10, false), turned("c", 288, 700, 10, false), turned("a", 300, 700, 20, false)],
      [
        { text: "a b\n", quads: [{ x0: 300, y0: 490, x1: 312, y1: 700 }] },
        { text: "c\n", quads: [{ x0: 288, y0: 690, x1: 300, y1: 700 }] },
      ],
    ],
    [
      "beside text across the page: each direction in its own lines, in content order",
      [item("Title", 72, 700, 40), turned("side", 20, 100, 30), item("Body", 72, 680, 40)],
      [
        { text: "Title\n", quads: [{ x0: 72, y0: 700, x1: 112, y1: 710 }] },
        { text: "Body\n", quads: [{ x0: 72, y0: 680, x1: 112, y1: 690 }] },
        { text: "side\n", quads: [{ x0: 8, y0: 100, x1: 20, y1: 130 }] },
      ],
    ],
  ])("reads text drawn turned %s", (_name, items, spans) => {
    expect(extractLines(items, 2)).toEqual({ page: 2, hasText: true, spans });
  });
});

describe("extractAllPages", () => {
  it("extracts every page in order, with or without text", async () => {
    const pages: Record<number, TextItemLike[]> = { 1: [item("One", 0, 700, 20)], 2: [], 3: [item("Three", 0, 700, 20)] };
    const doc = {
      numPages: 3,
      getPage: async (n: number) => ({ getTextContent: async () => ({ items: pages[n] }) }),
    } as unknown as PdfDocument;
    const result = await extractAllPages(doc);
    expect(result.map((p) => [p.page, p.hasText])).toEqual([[1, true], [2, false], [3, true]]);
  });
});

describe("buildAuditText", () => {
  it("writes a header per page and keeps the block of a page without text", () => {
    const text = buildAuditText([
      { page: 1, hasText: true, spans: [{ text: "Hello\n", quads: [] }, { text: "World\n", quads: [] }] },
      { page: 2, hasText: false, spans: [] },
    ]);
    expect(text).toBe("--- Page 1 ---\nHello\nWorld\n\n--- Page 2 ---\n");
  });
});
