// A citation's highlight boxes lie over the glyphs of the lines they stand for, on an unrotated
// page and on a page with /Rotate 90 (rotation.pdf page 2): read from the canvas pixels under
// each box, and under the citation's boxes together against the region around all of them.
import { expect, test } from "@playwright/test";
import { highlightBoxes, inkOf, type Region } from "../support/canvas";
import { answerDone, ask, chip, indexNow } from "../support/chat";
import { openPdf, openReader, pageLabel, pageView, snapshot, useReader, waitForRender } from "../support/reader";

const session = useReader({ assistant: { chatModel: "gpt-4o-mini" } });

/** The smallest region holding every one of `regions`. */
const bounding = (regions: Region[]): Region => {
  const left = Math.min(...regions.map((r) => r.left));
  const top = Math.min(...regions.map((r) => r.top));
  const right = Math.max(...regions.map((r) => r.left + r.width));
  const bottom = Math.max(...regions.map((r) => r.top + r.height));
  return { left, top, width: right - left, height: bottom - top };
};

/** The region grown by `margin` pixels on every side. */
const grown = (r: Region, margin: number): Region => ({
  left: r.left - margin,
  top: r.top - margin,
  width: r.width + 2 * margin,
  height: r.height + 2 * margin,
});

// rotation.pdf page 2 is drawn with a turned text matrix, so that its two lines read across the
// page once it is shown turned: in user space they run upwards, one beside the other.
const cases = [
  { file: "nested_outline.pdf", pages: 9, target: 1, lines: 2 },
  { file: "rotation.pdf", pages: 2, target: 2, lines: 2 },
] as const;

for (const c of cases) {
  test(`${c.file} page ${c.target}: the boxes of a citation cover its lines' glyphs`, async ({ page }) => {
    await openReader(page, session.reader);
    await openPdf(page, c.file, c.pages);
    for (let p = 1; p < c.target; p++) await page.getByRole("button", { name: "›" }).click();
    await expect(pageLabel(page)).toHaveText(`${c.target} / ${c.pages}`);
    await waitForRender(page, c.target);

    // The current page's one chunk is excerpt [1], which the fake's answer cites.
    await ask(page, "What does this page say?");
    await indexNow(page);
    await answerDone(page);
    await chip(page, `p.${c.target}`).click();
    await expect(pageView(page, c.target).locator(".page-highlight")).toHaveCount(c.lines);
    await snapshot(page, `highlight-${c.file.replace(".pdf", "")}-p${c.target}`);

    const boxes = await highlightBoxes(page, c.target);
    let thickness = Infinity;
    for (const box of boxes) {
      const where = JSON.stringify(box);
      // Both pages' lines read across the screen.
      expect(box.width, `a line's box is wide: ${where}`).toBeGreaterThan(box.height);
      thickness = Math.min(thickness, box.height);
      const [inside] = await inkOf(page, c.target, [box]);
      expect(inside.dark / inside.total, `ink under the box ${where}`).toBeGreaterThan(0.05);
    }
    // The page's lines sit closer together than a line is high (rotation.pdf: 13.8 units apart,
    // 12-unit text), so a single grown box reaches into its neighbour; taken together, the boxes
    // grown by half a line gain little more ink: the glyphs are inside them.
    const inked = await inkOf(page, c.target, boxes);
    const [around] = await inkOf(page, c.target, [grown(bounding(boxes), Math.ceil(thickness / 2))]);
    const under = inked.reduce((sum, ink) => sum + ink.dark, 0);
    expect(under / around.dark, "share of the nearby ink under the boxes").toBeGreaterThan(0.75);
  });
}
