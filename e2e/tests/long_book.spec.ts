// Long books made from the test PDFs, whose pages differ in size from page 1 and are measured near
// the view first, then all of them: citation chips and outline entries land on their page, with the citation's flash,
// at any zoom, and stay there while the pages around them are measured; the window's frame never
// scrolls; zoom keeps the horizontal place.
import { expect, test, type Page } from "@playwright/test";
import { book1200, bookMixed, MIXED_LANDSCAPE_PAGE, MIXED_PAGES } from "../support/books.mjs";
import { answerDone, ask, chip, indexNow, questionInput } from "../support/chat";
import { configureAssistant } from "../support/processes.mjs";
import { canvasOf, dragTo, framesOffTop, offsetFromColumnTop, openPdf, openReader, pageLabel, pageView, useReader, viewState, waitForRender, zoomLabel } from "../support/reader";

const session = useReader({ assistant: { chatModel: "gpt-4o-mini" } });
const PAGES = 1200;

const scrollLeft = (page: Page) => page.evaluate(() => document.querySelector(".viewer-column")!.scrollLeft);

/** Waits until page n is current, its top at the top of the column, drawn, and the frame unscrolled. */
async function expectLanded(page: Page, n: number, what: string, pages = PAGES) {
  await expect(pageLabel(page), what).toHaveText(`${n} / ${pages}`, { timeout: 10_000 });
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
  await indexNow(page, 180_000);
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

test("a 1,200-page book: zoom in three times and out three times at page 600 comes back to the same horizontal place", async ({ page }) => {
  await openReader(page, session.reader);
  await openPdf(page, book1200(), PAGES);
  await waitForRender(page, 1);
  await dragTo(page, 600);
  await expect(pageLabel(page)).toHaveText(`600 / ${PAGES}`);
  await waitForRender(page, 600);
  const steps: [string, string][] = [
    ["Zoom in", "180%"],
    ["Zoom in", "220%"],
    ["Zoom in", "260%"],
    ["Zoom out", "220%"],
    ["Zoom out", "180%"],
    ["Zoom out", "150%"],
  ];
  const lefts = [await scrollLeft(page)];
  for (const [title, label] of steps) {
    await page.getByTitle(title).click();
    await expect(zoomLabel(page)).toHaveText(label);
    const width = await pageView(page, 600).evaluate((v) => v.clientWidth);
    await expect.poll(async () => (await canvasOf(page, 600).boundingBox())?.width, label).toBe(width);
    await page.waitForTimeout(300);
    lefts.push(await scrollLeft(page));
  }
  // Each step out comes back to where the step in started.
  for (let i = 0; i < 3; i++) expect(Math.abs(lefts[6 - i] - lefts[i]), `${steps[5 - i][1]}: ${JSON.stringify(lefts)}`).toBeLessThanOrEqual(2);
  expect(lefts[3], "the page is wider than the column at 260%").toBeGreaterThan(0);
});

test("a 1,200-page book: a scrollbar drag lands and stays put while the pages around it are measured", async ({ page }) => {
  test.setTimeout(120_000);
  // A slower page stretches the measuring of every page after opening, so the drag comes while
  // pages above its target (and the target itself) get their sizes.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
  for (const n of [600, 1000]) {
    await openReader(page, session.reader);
    await openPdf(page, book1200(), PAGES);
    await waitForRender(page, 1);
    await dragTo(page, n);
    expect(await framesOffTop(page, n), `page ${n}: frames with its top off the column's top`).toEqual([]);
    await expect(pageLabel(page)).toHaveText(`${n} / ${PAGES}`);
  }
});

test("a book of mixed page sizes: a chip's jump to its landscape page lands and stays put", async ({ page }) => {
  test.setTimeout(240_000);
  // The echo cites every excerpt, those retrieved as well as page 1's.
  await configureAssistant(session.reader, session.fake!, "echo");
  await openReader(page, session.reader);
  await openPdf(page, bookMixed(), MIXED_PAGES);
  await waitForRender(page, 1);
  // Asked on page 1: the chip of the only page with these words points where the view has never been.
  await ask(page, "Which page has a landscape layout?");
  await indexNow(page, 180_000);
  await answerDone(page);
  const n = MIXED_LANDSCAPE_PAGE;
  await chip(page, `p.${n}`).click();
  expect(await framesOffTop(page, n), "frames with the page's top off the column's top").toEqual([]);
  await expectLanded(page, n, "chip to the landscape page", MIXED_PAGES);

  // The focus went to the column; a click into the chat input takes it there, and the keys type.
  const top = (await viewState(page)).scrollTop;
  await questionInput(page).click();
  await page.keyboard.type("a b");
  await expect(questionInput(page)).toHaveValue("a b");
  expect((await viewState(page)).scrollTop).toBe(top);
});
