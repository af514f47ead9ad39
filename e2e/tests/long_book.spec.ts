// Jumps in a 1,200-page book made from the test PDFs, whose pages differ in size from page 1 and
// are measured only near the view: citation chips and outline entries land on their page, with
// the citation's flash, at any zoom, and the window's frame never scrolls.
import { expect, test, type Page } from "@playwright/test";
import { book1200 } from "../support/books.mjs";
import { answerDone, ask, chip, indexNow } from "../support/chat";
import { offsetFromColumnTop, openPdf, openReader, pageLabel, pageView, useReader, viewState, waitForRender, zoomLabel } from "../support/reader";

const session = useReader({ assistant: { chatModel: "gpt-4o-mini" } });
const PAGES = 1200;

/** Moves the column as a scrollbar drag would, to page n's top. */
async function dragTo(page: Page, n: number) {
  await page.evaluate((n) => {
    const column = document.querySelector(".viewer-column")!;
    // A drag on the scrollbar starts with a pointer press on the column.
    column.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    column.scrollTop = (document.querySelector(`[data-page="${n}"]`) as HTMLElement).offsetTop;
  }, n);
}

/** Waits until page n is current, its top at the top of the column, drawn, and the frame unscrolled. */
async function expectLanded(page: Page, n: number, what: string) {
  await expect(pageLabel(page), what).toHaveText(`${n} / ${PAGES}`, { timeout: 10_000 });
  await expect.poll(() => offsetFromColumnTop(page, n), { message: what, timeout: 10_000 }).toBeCloseTo(0, 0);
  await waitForRender(page, n);
  expect(await viewState(page), what).toMatchObject({ label: n, inView: n, frameAtTop: true });
}

test("a 1,200-page book: chips and outline entries land on their page at 100%, 150% and 300%", async ({ page }) => {
  test.setTimeout(240_000);
  await openReader(page, session.reader);
  await openPdf(page, book1200(), PAGES);

  await waitForRender(page, 1);
  // One answer asked on page 1100 (a short A4 page): its chip cites that page.
  await dragTo(page, 1100);
  await expect(pageLabel(page)).toHaveText(`1100 / ${PAGES}`);
  await ask(page, "What does this page say?");
  await expect(page.getByRole("dialog", { name: "Index for AI" })).toBeVisible();
  await page.getByRole("button", { name: "Index now" }).click();
  await expect(page.getByRole("dialog")).toHaveCount(0, { timeout: 180_000 });
  await answerDone(page);
  await expect(chip(page, "p.1100")).toHaveCount(1);

  const zooms: [string, string[]][] = [
    ["100%", ["Zoom out", "Zoom out"]],
    ["150%", ["Zoom in", "Zoom in"]],
    ["310%", ["Zoom in", "Zoom in", "Zoom in", "Zoom in"]],
  ];
  for (const [label, clicks] of zooms) {
    for (const title of clicks) await page.getByTitle(title).click();
    await expect(zoomLabel(page)).toHaveText(label);
    const entry = (title: string) => page.locator(".outline-entry", { hasText: title }).first();

    // From page 1 (the Home key, from page 1100), the chip goes 1,099 pages down and flashes the
    // cited lines.
    const column = (await page.locator(".viewer-column").boundingBox())!;
    await page.mouse.click(column.x + column.width / 2, column.y + column.height / 2);
    await page.keyboard.press("Home");
    await expect(pageLabel(page), `${label}: back at page 1`).toHaveText(`1 / ${PAGES}`);
    await chip(page, "p.1100").click();
    await expectLanded(page, 1100, `${label}: chip from page 1`);
    await expect(pageView(page, 1100).locator(".page-highlight").first()).toBeVisible();

    for (const [title, target] of [["NOTES", 313], ["PREFACE", 12]] as const) {
      await entry(title).click();
      await expectLanded(page, target, `${label}: outline ${title}`);
    }
    await chip(page, "p.1100").click();
    await expectLanded(page, 1100, `${label}: chip from page 12`);
    await expect(pageView(page, 1100).locator(".page-highlight").first()).toBeVisible();
  }
});
