import { describe, expect, it } from "vitest";
import { computeFitScale, nearestPage, quadToRect } from "./geometry";
import { layOutPages, pagesInView } from "./pageLayout";
import { zoomIn, zoomLabel, zoomOut } from "./zoom";

/** The transform pdf.js gives an unrotated page with page box [bx0, by0, bx1, by1] at scale s. */
const upright = (s: number, [bx0, , , by1]: number[]) => ({ transform: [s, 0, 0, -s, -bx0 * s, by1 * s] });
/** ... and the same page rotated by 90 degrees. */
const rotated90 = (s: number, [bx0, by0]: number[]) => ({ transform: [0, s, s, 0, -by0 * s, -bx0 * s] });

describe("quadToRect", () => {
  it.each([
    ["at scale 1", { x0: 72, y0: 700, x1: 172, y1: 712 }, upright(1, [0, 0, 612, 792]), { left: 72, top: 80, width: 100, height: 12 }],
    ["at scale 2", { x0: 72, y0: 700, x1: 172, y1: 712 }, upright(2, [0, 0, 612, 792]), { left: 144, top: 160, width: 200, height: 24 }],
    ["near the top edge", { x0: 0, y0: 780, x1: 10, y1: 792 }, upright(1.5, [0, 0, 612, 792]), { left: 0, top: 0, width: 15, height: 18 }],
    ["with an offset page box", { x0: 20, y0: 40, x1: 30, y1: 60 }, upright(1, [10, 20, 110, 220]), { left: 10, top: 160, width: 10, height: 20 }],
    ["with swapped corners", { x0: 172, y0: 712, x1: 72, y1: 700 }, upright(1, [0, 0, 612, 792]), { left: 72, top: 80, width: 100, height: 12 }],
    ["on a page rotated by 90 degrees", { x0: 72, y0: 700, x1: 172, y1: 712 }, rotated90(1, [0, 0, 612, 792]), { left: 700, top: 72, width: 12, height: 100 }],
  ])("%s", (_name, quad, viewport, expected) => {
    const rect = quadToRect(quad, viewport);
    for (const key of ["left", "top", "width", "height"] as const) expect(rect[key]).toBeCloseTo(expected[key], 9);
  });
});

describe("zoom", () => {
  it.each([
    [0.3, 0.25],
    [0.25, 0.25],
    [1.2, 1],
  ])("zoom out from %f gives %f", (from, to) => {
    expect(zoomOut(from)).toBeCloseTo(to, 12);
  });

  it.each([
    [10, 12],
    [1000, 1200],
  ])("zoom in from %f gives %f: no upper bound", (from, to) => {
    expect(zoomIn(from)).toBeCloseTo(to, 12);
  });

  it("zoom in from 1.5 gives 1.8, labelled 180%", () => {
    expect(zoomIn(1.5)).toBeCloseTo(1.8, 12);
    expect(zoomLabel(zoomIn(1.5), null)).toBe("180%");
  });

  it.each([
    [1.25, "130%"],
    [1.15, "120%"],
    [1.24, "120%"],
    [0.25, "30%"],
    [1, "100%"],
    [zoomIn(zoomIn(zoomIn(1))), "170%"],
  ])("labels %f as %s", (scale, label) => {
    expect(zoomLabel(scale, null)).toBe(label);
  });

  it("labels any fit mode as Fit", () => {
    expect(zoomLabel(1.5, "width")).toBe("Fit");
    expect(zoomLabel(1.5, "page")).toBe("Fit");
  });
});

describe("computeFitScale", () => {
  const page = { pageWidth: 600, pageHeight: 800, scale: 1.5, availableWidth: 1224, availableHeight: 400 };
  it.each([
    ["no fit uses the stored scale", { fitMode: null }, 1.5],
    ["width fits the width less the margin", { fitMode: "width" }, 2],
    ["page takes the smaller of width and height", { fitMode: "page" }, 0.5],
    ["page with an unmeasured height fits 800", { fitMode: "page", availableHeight: 0 }, 1],
    ["an unmeasured width uses the stored scale", { fitMode: "width", availableWidth: 0 }, 1.5],
    ["a width below the margin counts as 1", { fitMode: "width", availableWidth: 10 }, 1 / 600],
  ] as const)("%s", (_name, over, expected) => {
    expect(computeFitScale({ ...page, ...over })).toBeCloseTo(expected, 12);
  });
});

describe("nearestPage", () => {
  it.each<[number[], number]>([
    [[], 1],
    [[-900, -20, 780], 2],
    [[-400, 400], 1],
    [[-401, 399], 2],
  ])("of tops %j is page %i", (tops, expected) => {
    expect(nearestPage(tops)).toBe(expected);
  });
});

describe("layOutPages", () => {
  const letter = { width: 612, height: 792 };
  const sizes = { doc: null, base: letter, measured: [letter, undefined, { width: 792, height: 612 }] };
  it("gives unmeasured pages page 1's size, and measured ones their own, at their scale", () => {
    const boxes = layOutPages(sizes, 4, 1.5, null, { width: 700, height: 700 });
    expect(boxes.map((b) => [b.width, b.height, b.measured])).toEqual([
      [918, 1188, true],
      [918, 1188, false],
      [1188, 918, true],
      [918, 1188, false],
    ]);
  });
  it("fits each page by its own width", () => {
    const boxes = layOutPages(sizes, 3, 1.5, "width", { width: 636, height: 700 });
    expect(boxes.map((b) => b.width)).toEqual([612, 612, 612]);
    expect(boxes[2].scale).toBeCloseTo(612 / 792, 12);
  });
});

describe("pagesInView", () => {
  // Pages 100 high with 16 between them, the first 16 from the top: page n spans [116n - 100, 116n).
  const top = (n: number) => 116 * n - 100;
  const bottom = (n: number) => 116 * n;
  it.each([
    [0, 100, { first: 1, last: 1 }],
    [100, 250, { first: 1, last: 3 }],
    [116, 132, { first: 2, last: 2 }],
    // In the gap between pages 2 and 3: the next page below.
    [233, 240, { first: 3, last: 3 }],
    [1e6, 1e6 + 500, { first: 2000, last: 2000 }],
  ])("from %i to %i", (from, to, expected) => {
    expect(pagesInView(2000, top, bottom, from, to)).toEqual(expected);
  });
});
