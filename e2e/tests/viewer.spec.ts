// The viewer on real PDFs: opening through the browser's picker, lazy rendering, zoom and fit,
// outline navigation, pages without text, files that cannot be opened, and CJK text layers.
import { expect, test, type Page } from "@playwright/test";
import { inkOf } from "../support/canvas";
import {
  canvasOf,
  choosePdf,
  layerText,
  offsetFromColumnTop,
  openPdf,
  openReader,
  pageLabel,
  pageView,
  snapshot,
  useReader,
  waitForRender,
  zoomLabel,
} from "../support/reader";

const session = useReader();

test.beforeEach(async ({ page }) => {
  await openReader(page, session.reader);
});

/** The displayed size of page n's canvas in CSS pixels. */
async function canvasSize(page: Page, n: number) {
  return canvasOf(page, n).evaluate((c: HTMLCanvasElement) => ({ width: c.clientWidth, height: c.clientHeight }));
}

/** Waits until page n's canvas is displayed at this width (a zoom redraws it). */
async function expectCanvasWidth(page: Page, n: number, width: number) {
  await expect.poll(async () => (await canvasSize(page, n)).width).toBe(width);
}

test("the empty reader shows the logo and the hint", async ({ page }) => {
  await expect(page.getByAltText("Quorel PDF")).toBeVisible();
  await expect(page.getByText("Open a PDF to get started")).toBeVisible();
  await expect(page.getByText("No outline available")).toBeVisible();
  await snapshot(page, "empty-reader");
});

test("tracemonkey.pdf: page label, drawing, zoom and fit", async ({ page }) => {
  await openPdf(page, "tracemonkey.pdf", 14);
  await waitForRender(page, 1);
  await expect(zoomLabel(page)).toHaveText("150%");
  await expect(page.getByText("No outline available")).toBeVisible();

  // Page 1 is drawn at scale 1.5 (612 × 792 pt) with ink on it and its text in the layer.
  expect(await canvasSize(page, 1)).toEqual({ width: 918, height: 1188 });
  const [ink] = await inkOf(page, 1);
  expect(ink.dark / ink.total).toBeGreaterThan(0.01);
  expect(await layerText(page, 1)).toContain("Trace-basedJust-in-TimeTypeSpecializationforDynamicLanguages");
  await expect(pageView(page, 1).locator(".page-badge")).toHaveCount(0);
  await snapshot(page, "tracemonkey-page1");

  // Lazy: a page far below has its full height but no canvas.
  await expect(canvasOf(page, 10)).toHaveCount(0);
  expect((await pageView(page, 10).boundingBox())!.height).toBe(1188);

  const zoomIn = page.getByTitle("Zoom in");
  const zoomOut = page.getByTitle("Zoom out");
  const zoomCases: [() => Promise<void>, string, number][] = [
    [() => zoomIn.click(), "180%", Math.floor(612 * 1.8)],
    [() => zoomOut.click(), "150%", 918],
    // 1.25 is labelled by its nearest ten, halves upward.
    [() => zoomOut.click(), "130%", 765],
  ];
  for (const [act, label, width] of zoomCases) {
    await act();
    await expect(zoomLabel(page)).toHaveText(label);
    await expectCanvasWidth(page, 1, width);
  }

  // Fit width: the page fills the wrapper less the 24-px margin.
  const fitWidth = page.getByTitle("Fit width");
  await fitWidth.click();
  await expect(zoomLabel(page)).toHaveText("Fit");
  await expect(fitWidth).toHaveClass(/btn-accent-active/);
  const wrapperWidth = await page.locator('[data-page="1"]').evaluate((w) => w.clientWidth);
  await expectCanvasWidth(page, 1, wrapperWidth - 24);
  await snapshot(page, "tracemonkey-fit-width");

  // Fit page: the whole page fits in the viewer's height.
  await page.getByTitle("Fit page").click();
  await expect(fitWidth).not.toHaveClass(/btn-accent-active/);
  const columnHeight = await page.locator(".viewer-column").evaluate((c) => c.clientHeight);
  await expect.poll(async () => (await canvasSize(page, 1)).height).toBeLessThanOrEqual(columnHeight);
  expect((await canvasSize(page, 1)).height).toBeGreaterThan(columnHeight * 0.8);

  // Zoom while fitted acts on the stored scale (1.25) and switches the fit off.
  await zoomIn.click();
  await expect(zoomLabel(page)).toHaveText("150%");
  await expectCanvasWidth(page, 1, 918);

  // Page buttons: disabled at the ends, and moving scrolls the page's top into place.
  await expect(page.getByRole("button", { name: "‹" })).toBeDisabled();
  await page.getByRole("button", { name: "›" }).click();
  await expect(pageLabel(page)).toHaveText("2 / 14");
  await expect.poll(() => offsetFromColumnTop(page, 2)).toBeCloseTo(0, 0);
  await waitForRender(page, 2);
  expect(await layerText(page, 2)).toContain("Everycompiledtracecontainsalltheguards(checks)required");
});

test("nested_outline.pdf: outline entries expand and move to their pages", async ({ page }) => {
  await openPdf(page, "nested_outline.pdf", 9);
  const entry = (title: string) => page.locator(".outline-entry", { hasText: title });
  for (const title of ["1. Introduction", "2. Main Content", "3. Conclusion"]) await expect(entry(title)).toBeVisible();
  await expect(entry("2.1 First Topic")).toHaveCount(0);

  // An entry with children and a destination moves to its page and expands.
  await entry("2. Main Content").click();
  await expect(pageLabel(page)).toHaveText("4 / 9");
  await expect(entry("2.1 First Topic")).toBeVisible();
  await expect(entry("2. Main Content")).toContainText("▼");

  const moves: [string, number, string][] = [
    ["2.2 Second Topic", 6, "SecondTopicContentforSecondTopic"],
    ["3. Conclusion", 7, "ConclusionContentforConclusion"],
  ];
  for (const [title, target, text] of moves) {
    await entry(title).click();
    await expect(pageLabel(page)).toHaveText(`${target} / 9`);
    await expect.poll(() => offsetFromColumnTop(page, target)).toBeCloseTo(0, 0);
    await waitForRender(page, target);
    expect(await layerText(page, target)).toBe(text);
  }
  // The clicks expanded both entries; a second click collapses one.
  await expect(entry("3.1 Summary")).toBeVisible();
  await snapshot(page, "nested-outline-expanded");
  await entry("2. Main Content").click();
  await expect(entry("2.1 First Topic")).toHaveCount(0);
  await expect(pageLabel(page)).toHaveText("4 / 9");
});

test("freeculture.pdf: outline jumps across hundreds of pages land on their page", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  const entry = (title: string) => page.locator(".outline-entry", { hasText: title }).first();
  // A smooth scroll this long outlasts the 800-ms scroll guard; tracking must not take the page
  // passing by at that moment for the one asked for.
  for (const [title, target] of [["NOTES", 313], ["PREFACE", 12]] as const) {
    await entry(title).click();
    await expect.poll(() => offsetFromColumnTop(page, target), { timeout: 8_000 }).toBeCloseTo(0, 0);
    await expect(pageLabel(page)).toHaveText(`${target} / 352`);
  }
});

test("linn-scanned.pdf: a page without text shows the badge", async ({ page }) => {
  await openPdf(page, "linn-scanned.pdf", 1);
  await waitForRender(page, 1);
  await expect(pageView(page, 1).locator(".page-badge")).toHaveText("No text layer — AI unavailable here");
  const [ink] = await inkOf(page, 1);
  expect(ink.dark).toBeGreaterThan(0);
  await page.getByTitle("Fit page").click();
  await expect(pageView(page, 1).locator(".page-badge")).toBeInViewport();
  await snapshot(page, "linn-scanned-badge");
});

test("files that cannot be opened leave the previous document on screen", async ({ page }) => {
  let prompted = false;
  page.on("dialog", (dialog) => {
    prompted = true;
    void dialog.dismiss();
  });
  await openPdf(page, "nested_outline.pdf", 9);
  await page.locator(".outline-entry", { hasText: "2. Main Content" }).click();
  await expect(pageLabel(page)).toHaveText("4 / 9");

  for (const name of ["invalid-not-a-pdf.pdf", "tracemonkey-truncated-400000.pdf", "issue6010_1.pdf"]) {
    const failure = page.waitForEvent("console", (m) => m.type() === "error" && m.text().includes("Failed to open PDF"));
    await choosePdf(page, name);
    await failure;
    await expect(pageLabel(page), name).toHaveText("4 / 9");
    await expect(page.locator(".outline-entry", { hasText: "2.1 First Topic" }), name).toBeVisible();
    await expect(canvasOf(page, 4), name).toHaveCount(1);
    expect(session.reader.running, name).toBe(true);
  }
  expect(prompted, "no password or message box").toBe(false);

  // The page still works: another document opens.
  await openPdf(page, "rotation.pdf", 2);
});

test("CJK text layers hold the Japanese text", async ({ page }) => {
  const cases: [string, string[]][] = [
    ["vertical.pdf", ["あいうえお", "日本語"]],
    ["issue16538.pdf", ["標準マーケットモデルは2次元で説明する.「取引できない商品」がマ"]],
  ];
  for (const [name, phrases] of cases) {
    await openPdf(page, name, name === "vertical.pdf" ? 3 : 1);
    // The page view of page 1 stays and draws the new document's page in place of the old one.
    for (const phrase of phrases) await expect.poll(() => layerText(page, 1), name).toContain(phrase);
  }
  await snapshot(page, "issue16538-text-layer");
});
