// The reader's page as the benchmarks drive it: opened at the launch URL, a PDF chosen through the
// browser's picker, a question asked and indexing consented to.
import { viewport } from "../../e2e/support/browser.mjs";

const LIMIT_MS = 60_000;

/** A fresh page (own context) on the reader's launch URL, ready for input. */
export async function openReaderPage(browser, reader) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(reader.launchUrl);
  await page.getByRole("button", { name: "Open PDF" }).waitFor();
  return page;
}

/**
 * Chooses a PDF through "Open PDF" and waits until the toolbar shows page 1 of `pages`, the column
 * holds every page's wrapper (the others come once page 1 is drawn) and the status line says the
 * document is not indexed (the benchmarks index under the remote embedder, which the viewer's
 * check at opening never finds), so the same file chosen again counts too.
 */
export async function choosePdf(page, file, pages) {
  const status = page.locator(".chat-status");
  const wasReady = (await status.textContent())?.includes("Ready to answer");
  const chooser = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Open PDF" }).click();
  await (await chooser).setFiles(file);
  await page.locator(".toolbar-page", { hasText: new RegExp(`^1 / ${pages}$`) }).waitFor({ timeout: LIMIT_MS });
  await page.locator(`[data-page="${pages}"]`).waitFor({ state: "attached", timeout: LIMIT_MS });
  if (wasReady) await status.getByText("Not indexed").waitFor({ timeout: LIMIT_MS });
}

/** Asks a question on a document not indexed yet and consents; resolves once indexing is done. */
export async function askAndIndex(page, question) {
  await page.getByPlaceholder("Ask anything...").fill(question);
  await page.getByPlaceholder("Ask anything...").press("Enter");
  await page.getByRole("dialog", { name: "Index for AI" }).getByRole("button", { name: "Index now" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached", timeout: LIMIT_MS });
}

/** Waits until an answer has come and no answer streams any more. */
export async function answerDone(page) {
  await page.locator(".chat-bubble.assistant").last().waitFor({ timeout: LIMIT_MS });
  await page.getByText("Thinking...").waitFor({ state: "detached", timeout: LIMIT_MS });
}

/** The median of a list of numbers. */
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** "min/median/max" of a list of numbers, to `digits` decimals. */
export function spread(values, digits = 0) {
  const sorted = [...values].sort((a, b) => a - b);
  return [sorted[0], median(sorted), sorted.at(-1)].map((v) => v.toFixed(digits)).join("/");
}

/** Darkest channel under which a pixel of a page, scaled down to the probe, counts as ink. */
const INK_LEVEL = 240;
/** The probe's side: the canvas is scaled down to this many pixels square before it is read. */
const PROBE_SIDE = 64;

/** Whether the canvas `selector` finds has ink on it (anything darker than near white). */
export function hasInk(page, selector) {
  return page.evaluate(
    ([selector, side, level]) => {
      const canvas = document.querySelector(selector);
      if (!canvas?.width) return false;
      const probe = document.createElement("canvas");
      probe.width = probe.height = side;
      const context = probe.getContext("2d");
      context.fillStyle = "#fff";
      context.fillRect(0, 0, side, side);
      context.drawImage(canvas, 0, 0, side, side);
      const data = context.getImageData(0, 0, side, side).data;
      for (let i = 0; i < data.length; i += 4) if (Math.min(data[i], data[i + 1], data[i + 2]) < level) return true;
      return false;
    },
    [selector, PROBE_SIDE, INK_LEVEL],
  );
}

/** How long one scroll step may wait for the page in the view's centre to be drawn. */
const STEP_DRAW_MS = 1000;
/** Views scrolled per step: half the steps' time for a whole book, every page still passed. */
const VIEWS_PER_STEP = 2;

/**
 * Scrolls the reader's column down VIEWS_PER_STEP views' height at a time, each step waiting until
 * the page at the view's centre is drawn, until that page is `target` or the column's end. Returns
 * the page at the centre and how many steps ended without it drawn in time.
 */
export function scrollThrough(page, target) {
  return page.evaluate(
    async ([target, limitMs, views]) => {
      const column = document.querySelector(".viewer-column");
      const box = column.getBoundingClientRect();
      const atCentre = () =>
        document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest("[data-page]");
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      let undrawn = 0;
      for (;;) {
        const wrapper = atCentre();
        const shown = Number(wrapper?.dataset.page ?? 0);
        if (shown >= target || column.scrollTop + column.clientHeight >= column.scrollHeight - 1) return { shown, undrawn };
        column.scrollTop += views * column.clientHeight;
        await frame();
        const start = performance.now();
        while (!atCentre()?.querySelector(".page-canvas canvas")) {
          if (performance.now() - start > limitMs) {
            undrawn++;
            break;
          }
          await frame();
        }
      }
    },
    [target, STEP_DRAW_MS, VIEWS_PER_STEP],
  );
}
