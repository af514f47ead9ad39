// The viewer on real PDFs: opening through the browser's picker, lazy rendering, zoom and fit,
// outline navigation, pages without text, files that cannot be opened, and CJK text layers.
import { expect, test, type Page } from "@playwright/test";
import { book2000 } from "../support/books.mjs";
import { inkOf } from "../support/canvas";
import {
  atRest,
  canvasOf,
  choosePdf,
  dragTo,
  framesOffTop,
  layerText,
  offsetFromColumnTop,
  openPdf,
  openReader,
  pageLabel,
  pageView,
  snapshot,
  textLayer,
  useReader,
  viewState,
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

/** The first and last page in view, once the column has come to rest. */
async function restingView(page: Page): Promise<{ first: number; last: number }> {
  await atRest(page, () => page.evaluate(() => document.querySelector(".viewer-column")!.scrollTop), 200);
  return page.evaluate(() => {
    const column = document.querySelector(".viewer-column")!;
    const view = column.getBoundingClientRect();
    const seen = Array.from(column.querySelectorAll<HTMLElement>("[data-page]")).filter((w) => {
      const r = w.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    });
    return { first: Number(seen[0].dataset.page), last: Number(seen.at(-1)!.dataset.page) };
  });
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

// The other pages' wrappers come in slices once page 1 is drawn, and a jump waits for its page: in
// a 2,000-page book, page 313 comes well before the last pages.
for (const { name, file, pages } of [
  { name: "freeculture.pdf", file: () => "freeculture.pdf", pages: 352 },
  { name: "a 2,000-page book", file: book2000, pages: 2000 },
]) {
  test(`${name}: an outline jump asked as soon as the outline shows, while page 1 is drawn, lands on its page and stays while the pages are measured`, async ({ page }) => {
    await choosePdf(page, file());
    await page.locator(".outline-entry", { hasText: "NOTES" }).first().click();
    await expect(pageLabel(page)).toHaveText(`313 / ${pages}`);
    // The pages above it, laid out at page 1's size until measured, are smaller.
    expect(await framesOffTop(page, 313), "frames with the page's top off the column's top").toEqual([]);
    await waitForRender(page, 313);
    expect(await viewState(page)).toMatchObject({ label: 313, inView: 313 });
    // The column moved up as the pages above were measured, but the reader reads on downwards.
    const { last } = await restingView(page);
    for (const n of [last + 1, last + 2]) await expect(canvasOf(page, n), `page ${n}, below the view`).toHaveCount(1);
  });
}

test("freeculture.pdf: after an outline jump, wheel and keys move the label with the view and never snap it back", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  await page.locator(".outline-entry", { hasText: "PREFACE" }).first().click();
  await expect.poll(() => offsetFromColumnTop(page, 12), { timeout: 8_000 }).toBeCloseTo(0, 0);
  await expect(pageLabel(page)).toHaveText("12 / 352");

  const column = page.locator(".viewer-column");
  const box = (await column.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  /** Samples after each step: the label shows the page in view, and the view went the step's way. */
  const steps = async (name: string, count: number, step: () => Promise<void>, direction: 1 | -1) => {
    let last = (await viewState(page)).scrollTop;
    for (let i = 0; i < count; i++) {
      await step();
      await page.waitForTimeout(60);
      const state = await viewState(page);
      expect(state.label, `${name} ${i}: ${JSON.stringify(state)}`).toBe(state.inView);
      expect(Math.sign(state.scrollTop - last) || direction, `${name} ${i} went its way`).toBe(direction);
      last = state.scrollTop;
    }
  };
  await steps("wheel down", 40, () => page.mouse.wheel(0, 300), 1);
  expect((await viewState(page)).label, "the wheel went through pages").toBeGreaterThan(18);
  await steps("wheel up", 10, () => page.mouse.wheel(0, -300), -1);
  await steps("PageDown", 8, () => page.keyboard.press("PageDown"), 1);
  await steps("ArrowDown", 10, () => page.keyboard.press("ArrowDown"), 1);
  await steps("PageUp", 4, () => page.keyboard.press("PageUp"), -1);

  // "›" goes on from the page in view, once the keys' scroll has come to rest.
  await atRest(page, async () => (await viewState(page)).scrollTop);
  const before = (await viewState(page)).label;
  await page.getByRole("button", { name: "›" }).click();
  await expect(pageLabel(page)).toHaveText(`${before + 1} / 352`);
  await expect.poll(() => offsetFromColumnTop(page, before + 1)).toBeCloseTo(0, 0);
});

test("freeculture.pdf: the keys scroll the pages without a click once it opens and after a jump", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  await waitForRender(page, 1);
  /** Where page n shows once the column has come to rest. */
  const restingOffset = (n: number) => atRest(page, () => offsetFromColumnTop(page, n));
  /** Presses the key and checks that page n, in view, has moved the key's way (pages above it may
   *  be measured meanwhile, which changes the column's offset but not where page n shows). */
  const moves = async (what: string, key: string, n: number, direction: 1 | -1) => {
    const before = await restingOffset(n);
    await page.keyboard.press(key);
    expect(Math.sign(before - (await restingOffset(n))), `${what}: ${key}`).toBe(direction);
  };
  // The focus was on "Open PDF", whose Space or Enter would open the picker again.
  await moves("after opening", "PageDown", 1, 1);
  await moves("after opening", "Space", 1, 1);

  // On the entry or the button just clicked, Space would jump again.
  const jumps: [string, () => Promise<void>, number][] = [
    ["after an outline jump", () => page.locator(".outline-entry", { hasText: "PREFACE" }).first().click(), 12],
    ["after a page button", () => page.getByRole("button", { name: "›" }).click(), 13],
  ];
  for (const [what, jump, target] of jumps) {
    await jump();
    await expect(pageLabel(page), what).toHaveText(`${target} / 352`);
    await expect.poll(() => offsetFromColumnTop(page, target), { message: what, timeout: 8_000 }).toBeCloseTo(0, 0);
    for (const [key, direction] of [["Space", 1], ["ArrowDown", 1], ["PageUp", -1]] as const) await moves(what, key, target, direction);
  }
});

test("freeculture.pdf: End and Home land on the last and the first page, and stay there", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  await page.locator(".outline-entry", { hasText: "PREFACE" }).first().click();
  await expect(pageLabel(page)).toHaveText("12 / 352");
  const box = (await page.locator(".viewer-column").boundingBox())!;
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  for (const [key, target] of [["End", 352], ["Home", 1], ["End", 352]] as const) {
    await page.keyboard.press(key);
    await expect(pageLabel(page), key).toHaveText(`${target} / 352`);
    await page.waitForTimeout(1000);
    const state = await viewState(page);
    expect(state, key).toMatchObject({ label: target, inView: target });
  }
});

test("freeculture.pdf: zoom at page 52 keeps page 52 and the point at the centre of the view", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  // A scrollbar drag to page 52: the column moves without wheel or keys.
  await dragTo(page, 52, 100);
  await expect(pageLabel(page)).toHaveText("52 / 352");
  const centre = () =>
    page.evaluate(() => {
      const column = document.querySelector(".viewer-column")!;
      const r = column.getBoundingClientRect();
      const y = r.top + column.clientHeight / 2;
      const wrapper = Array.from(column.querySelectorAll<HTMLElement>("[data-page]")).find((w) => {
        const b = w.getBoundingClientRect();
        return b.top <= y && b.bottom > y;
      })!;
      const b = wrapper.getBoundingClientRect();
      return { page: Number(wrapper.dataset.page), down: (y - b.top) / b.height };
    });
  // The pages around the view are measured after the drag, and the page at the top is kept in
  // place while they are, which moves the centre's point: it is read once page 52 is drawn and the
  // view is at rest.
  await expect(canvasOf(page, 52)).toHaveCount(1);
  await atRest(page, async () => (await centre()).down, 300);
  const start = await centre();
  expect(start.page).toBe(52);
  for (const [title, label] of [["Zoom in", "180%"], ["Zoom in", "220%"], ["Zoom out", "180%"], ["Zoom out", "150%"], ["Zoom out", "130%"]]) {
    await page.getByTitle(title).click();
    await expect(zoomLabel(page)).toHaveText(label);
    await expect.poll(async () => (await canvasOf(page, 52).boundingBox())?.width, label).toBeGreaterThan(0);
    await page.waitForTimeout(300);
    await expect(pageLabel(page), label).toHaveText("52 / 352");
    const now = await centre();
    expect(now.page, label).toBe(52);
    expect(Math.abs(now.down - start.down), `${label}: the centre's point`).toBeLessThan(0.02);
  }
});

test("freeculture.pdf: a page far from view gives its drawing back and is drawn again, with its text, when it returns", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  const moveTo = (n: number) => dragTo(page, n);
  await moveTo(40);
  await expect(pageLabel(page)).toHaveText("40 / 352");
  await waitForRender(page, 40);
  await expect(textLayer(page, 40)).toHaveCount(1);
  const [before] = await inkOf(page, 40);
  const text = await layerText(page, 40);
  expect(before.dark, "drawn with ink").toBeGreaterThan(0);
  expect(text.length, "with its text").toBeGreaterThan(100);

  // Far away (and zoomed there, so that it comes back at a scale it was drawn at before too).
  await moveTo(120);
  await expect(pageLabel(page)).toHaveText("120 / 352");
  await waitForRender(page, 120);
  await expect(canvasOf(page, 40)).toHaveCount(0);
  await expect(textLayer(page, 40)).toHaveCount(0);
  for (const title of ["Zoom in", "Zoom out"]) await page.getByTitle(title).click();
  await expect(zoomLabel(page)).toHaveText("150%");

  await moveTo(40);
  await expect(pageLabel(page)).toHaveText("40 / 352");
  await waitForRender(page, 40);
  await expect(textLayer(page, 40)).toHaveCount(1);
  const [after] = await inkOf(page, 40);
  expect(after, "the same drawing").toEqual(before);
  expect(await layerText(page, 40)).toBe(text);
});

test("freeculture.pdf: the pages ahead of the view in the scroll's direction are drawn before the column reaches them", async ({ page }) => {
  await openPdf(page, "freeculture.pdf", 352);
  await waitForRender(page, 1);
  const box = (await page.locator(".viewer-column").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const wheel = (delta: number) => async () => {
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, delta);
  };
  const below = ({ last }: { last: number }) => [last + 1, last + 2];
  const above = ({ first }: { first: number }) => [first - 1, first - 2];
  // Where nothing ahead has been drawn before: down from page 1, up from page 200, and a jump up
  // from page 200 to page 12, after which the reader reads on downwards.
  const moves: [string, () => Promise<void>, (seen: { first: number; last: number }) => number[]][] = [
    ["wheel down", wheel(900), below],
    ["wheel up", async () => {
      await dragTo(page, 200);
      await expect(pageLabel(page)).toHaveText("200 / 352");
      await wheel(-900)();
    }, above],
    ["jump up", async () => {
      await dragTo(page, 200);
      await expect(pageLabel(page)).toHaveText("200 / 352");
      await page.locator(".outline-entry", { hasText: "PREFACE" }).first().click();
      await expect(pageLabel(page)).toHaveText("12 / 352");
    }, below],
  ];
  for (const [move, go, ahead] of moves) {
    await go();
    const seen = await restingView(page);
    for (const n of ahead(seen)) await expect(canvasOf(page, n), `${move}: page ${n}, ahead of ${JSON.stringify(seen)}`).toHaveCount(1);
  }
});

test("tracemonkey.pdf: zoom in has no upper bound; the page is drawn at the canvas cap and stretched", async ({ page }) => {
  await openPdf(page, "tracemonkey.pdf", 14);
  await waitForRender(page, 1);
  // Ten steps in one burst of clicks reach 1.5 × 1.2^10, past the cap (about 8.3 for this page on a
  // screen of density 1); two more stretch the canvas drawn there, to about 13.4.
  const zoomIn = page.getByTitle("Zoom in");
  await zoomIn.click({ clickCount: 10 });
  const inView = (await viewState(page)).inView;
  // 612 pt at that scale, far more than 2^25 pixels: drawn at the cap.
  await expect.poll(async () => (await canvasSize(page, inView)).width, { timeout: 30_000 }).toBe(Math.floor(612 * 1.5 * 1.2 ** 10));
  await canvasOf(page, inView).evaluate((c) => (c.dataset.drawnAtCap = "yes"));
  await zoomIn.click();
  await zoomIn.click();
  // As the toolbar multiplies it, step by step.
  let scale = 1.5;
  for (let i = 0; i < 12; i++) scale *= 1.2;
  // Labelled to the nearest ten per cent.
  await expect(zoomLabel(page)).toHaveText(`${Math.round(scale * 10) * 10}%`);
  expect((await viewState(page)).inView).toBe(inView);
  await expect.poll(async () => (await canvasSize(page, inView)).width, { timeout: 30_000 }).toBe(Math.floor(612 * scale));
  // The same canvas, shown larger: past the cap a zoom step draws nothing again.
  await expect(canvasOf(page, inView)).toHaveAttribute("data-drawn-at-cap", "yes");
  // Its text layer follows the new scale.
  await expect
    .poll(() => textLayer(page, inView).evaluate((layer) => Number((layer as HTMLElement).style.getPropertyValue("--scale-factor"))))
    .toBeCloseTo(scale, 6);
  const pixels = await page
    .locator("canvas")
    .evaluateAll((canvases) => canvases.map((c) => (c as HTMLCanvasElement).width * (c as HTMLCanvasElement).height));
  expect(Math.max(...pixels)).toBeLessThanOrEqual(2 ** 25);
  expect(Math.max(...pixels)).toBeGreaterThan(2 ** 24);
  const [ink] = await inkOf(page, inView);
  expect(ink.dark, "the page is drawn, not broken").toBeGreaterThan(0);
});

test("tracemonkey.pdf at 150%: the page's box is as wide as its page, which starts at the column's left", async ({ page }) => {
  await openPdf(page, "tracemonkey.pdf", 14);
  await waitForRender(page, 1);
  const view = (await pageView(page, 1).boundingBox())!;
  const canvas = (await canvasOf(page, 1).boundingBox())!;
  const wrapper = (await page.locator('[data-page="1"]').boundingBox())!;
  expect(view.width).toBe(918);
  expect(view, "the box holds the whole page").toMatchObject({ x: canvas.x, width: canvas.width, height: canvas.height });
  expect(view.x, "not cut on the left").toBeGreaterThanOrEqual(wrapper.x);
  const number = (await pageView(page, 1).locator(".page-number").boundingBox())!;
  expect(view.x + view.width - (number.x + number.width), "the page number at the page's right edge").toBeCloseTo(8, 0);
});

test("tracemonkey.pdf: the selection to ask about follows the document's selection", async ({ page }) => {
  await openPdf(page, "tracemonkey.pdf", 14);
  await waitForRender(page, 1);
  const askButton = page.getByRole("button", { name: "Ask about this selection" });
  const title = textLayer(page, 1).getByText("Trace-based Just-in-Time", { exact: false }).first();
  await expect(title).toBeVisible();

  // Selected with a click, then gone with a click on the page's blank margin: no button any more.
  await title.click({ clickCount: 3 });
  await expect(askButton).toBeVisible();
  await pageView(page, 1).click({ position: { x: 10, y: 10 } });
  await expect.poll(() => page.evaluate(() => document.getSelection()?.toString())).toBe("");
  await expect(askButton).toHaveCount(0);

  // A drag from the text that ends in the grey space beside the page still selects.
  const from = (await title.boundingBox())!;
  const column = (await page.locator(".viewer-column").boundingBox())!;
  await page.mouse.move(from.x + 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(column.x + column.width - 12, from.y + 200, { steps: 5 });
  await page.mouse.up();
  expect(await page.evaluate(() => document.getSelection()?.toString())).not.toBe("");
  await expect(askButton).toBeVisible();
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
