// Zoom in, step after step, far past the canvas's pixel cap on tracemonkey.pdf: each step from the
// click (its pointer event's time, so a busy page's input delay counts) until the page at the
// view's centre is shown at the new zoom and a frame has been painted after that. A step past the
// cap should cost no more than one near the default zoom.
import { pdfPath } from "../../e2e/support/processes.mjs";
import { choosePdf, hasInk, median, openReaderPage } from "./reader_page.mjs";

const FILE = "tracemonkey.pdf";
const PAGES = 14;
const STEPS = 30;
/** The steps near the default zoom, and those past the cap (1.5 × 1.2^10 is past it at any density). */
const NEAR = [0, 3];
const PAST = [20, 30];
const GOAL_RATIO = 1.5;
const LIMIT_MS = 60_000;
/** The most pixels the viewer gives a canvas (MAX_CANVAS_PIXELS in ui/src/pdf/render.ts). */
const CANVAS_CAP = 2 ** 25;
const AHEAD_PIXELS = 2 ** 23;

/** Clicks "Zoom in" and resolves with the step's time in ms. */
async function zoomStep(page) {
  const label = await page.locator(".toolbar-zoom").textContent();
  await page.evaluate(() => {
    window.benchClickAt = undefined;
    const button = document.querySelector('[title="Zoom in"]');
    button.addEventListener("pointerdown", (e) => (window.benchClickAt = e.timeStamp), { capture: true, once: true });
  });
  await page.getByTitle("Zoom in").click({ timeout: LIMIT_MS });
  return page.evaluate(
    async ([before, limitMs]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const column = document.querySelector(".viewer-column");
      const box = column.getBoundingClientRect();
      const start = performance.now();
      for (;;) {
        if (performance.now() - start > limitMs) throw new Error("the page in view was not shown at the new zoom");
        const view = document
          .elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
          ?.closest("[data-page]")
          ?.querySelector(".page-view");
        const canvas = view?.querySelector(".page-canvas canvas");
        const shown = document.querySelector(".toolbar-zoom").textContent !== before;
        if (shown && canvas && canvas.clientWidth === view.clientWidth && canvas.clientHeight === view.clientHeight) break;
        await frame();
      }
      await frame();
      // The frame after that callback is the one painted with the change.
      await frame();
      return performance.now() - window.benchClickAt;
    },
    [label, LIMIT_MS],
  );
}

export async function benchZoomPastCap(browser, reader) {
  const page = await openReaderPage(browser, reader);
  await choosePdf(page, pdfPath(FILE), PAGES);
  await page.locator('[data-page="1"] .textLayer').waitFor();
  const label = await page.locator(".toolbar-zoom").textContent();
  const steps = [];
  for (let i = 0; i < STEPS; i++) steps.push(await zoomStep(page));
  const after = await page.locator(".toolbar-zoom").textContent();
  const largest = Math.max(
    ...(await page.locator("canvas").evaluateAll((canvases) => canvases.map((c) => c.width * c.height))),
  );
  // Canvases over the viewer's bound for pages not in view (AHEAD_PIXELS in ui/src/viewer/constants.ts).
  const aheadLarge = await page.evaluate((bound) => {
    const view = document.querySelector(".viewer-column").getBoundingClientRect();
    return Array.from(document.querySelectorAll("[data-page]")).filter((wrapper) => {
      const r = wrapper.getBoundingClientRect();
      const canvas = wrapper.querySelector("canvas");
      return (r.bottom <= view.top || r.top >= view.bottom) && canvas && canvas.width * canvas.height > bound;
    }).length;
  }, AHEAD_PIXELS);
  const centre = await page.evaluate(() => {
    const box = document.querySelector(".viewer-column").getBoundingClientRect();
    return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2).closest("[data-page]").dataset.page;
  });
  const ink = await hasInk(page, `[data-page="${centre}"] .page-canvas canvas`);
  await page.context().close();
  const near = median(steps.slice(...NEAR));
  const past = median(steps.slice(...PAST));
  return [
    `zoom in ${STEPS} steps on ${FILE} (${label} to ${after}): median of steps ${NEAR[0]}–${NEAR[1] - 1} ${near.toFixed(0)} ms, of steps ${PAST[0]}–${PAST[1] - 1} ${past.toFixed(0)} ms, ratio ${(past / near).toFixed(2)} (goal: at most ${GOAL_RATIO}); every step ${steps.map((s) => s.toFixed(0)).join(" ")} ms`,
    `  largest canvas ${largest} px (cap ${CANVAS_CAP}: ${largest <= CANVAS_CAP ? "within" : "over"}); page ${centre} in view has ink: ${ink ? "yes" : "no"}; canvases over ${AHEAD_PIXELS} px for pages out of view: ${aheadLarge} (goal: none)`,
  ];
}
