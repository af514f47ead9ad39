// A citation's highlight boxes lie over the glyphs of the lines they stand for, on an unrotated
// page and on a page with /Rotate 90 (rotation.pdf page 2): read from the canvas pixels under
// each box, and under the box grown on every side.
import { expect, test } from "@playwright/test";
import { highlightBoxes, inkOf, type Region } from "../support/canvas";
import { answerDone, ask, chip, indexNow } from "../support/chat";
import { openPdf, openReader, pageLabel, pageView, snapshot, useReader, waitForRender } from "../support/reader";

const session = useReader({ assistant: { chatModel: "gpt-4o-mini" } });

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
    for (const box of boxes) {
      const where = JSON.stringify(box);
      // Both pages' lines read across the screen.
      expect(box.width, `a line's box is wide: ${where}`).toBeGreaterThan(box.height);
      const thickness = Math.min(box.width, box.height);
      const [inside, around] = await inkOf(page, c.target, [box, grown(box, Math.ceil(thickness / 2))]);
      expect(inside.dark / inside.total, `ink under the box ${where}`).toBeGreaterThan(0.05);
      // Grown by half a line on every side it gains little more ink: the glyphs are inside.
      expect(inside.dark / around.dark, `share of the nearby ink under the box ${where}`).toBeGreaterThan(0.75);
    }
  });
}
