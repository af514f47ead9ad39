// One reader per test file: the executable starts before the file's first test and ends after
// its last, and must still be running then (a crash fails the file). With `endpoint`, a fake
// endpoint starts too; with `assistant` as well, and the settings point at it before any page is
// opened.
import { expect, test, type Page } from "@playwright/test";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { configureAssistant, FakeOpenAi, pdfPath, Reader, repoRoot } from "./processes.mjs";

export interface ReaderSession {
  reader: Reader;
  fake: FakeOpenAi | null;
}

export function useReader(options: { endpoint?: boolean; assistant?: { chatModel: string } } = {}): ReaderSession {
  const session = { reader: null, fake: null } as unknown as ReaderSession;
  test.beforeAll(async () => {
    session.reader = await Reader.start();
    if (options.endpoint || options.assistant) session.fake = await FakeOpenAi.start();
    if (options.assistant) await configureAssistant(session.reader, session.fake!, options.assistant.chatModel);
  });
  test.afterAll(async () => {
    const running = session.reader?.running;
    const log = session.reader?.log ?? "";
    await session.fake?.stop();
    const code = await session.reader?.stop();
    expect(running, `the reader ended during the tests:\n${log}`).toBe(true);
    expect(code, `the reader's exit code after SIGTERM:\n${log}`).toBe(0);
  });
  return session;
}

/** Opens the launch URL (whose redirect hands the page its session) and waits for the frame. */
export async function openReader(page: Page, reader: Reader): Promise<void> {
  await page.goto(reader.launchUrl);
  await expect(page.getByRole("button", { name: "Open PDF" })).toBeVisible();
}

/** Chooses a file of the test data (or one at an absolute path) through "Open PDF" and the
 *  browser's picker. */
export async function choosePdf(page: Page, name: string): Promise<void> {
  const chooser = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Open PDF" }).click();
  await (await chooser).setFiles(path.isAbsolute(name) ? name : pdfPath(name));
}

/** Chooses a PDF and waits until the viewer shows it on page 1 of `pages`, with every page's
 *  wrapper in the column (the others come once page 1 is drawn, a slice per task: a long book's
 *  take a while on a loaded machine). */
export async function openPdf(page: Page, name: string, pages: number): Promise<void> {
  await choosePdf(page, name);
  await expect(pageLabel(page)).toHaveText(`1 / ${pages}`);
  await expect(page.locator("[data-page]")).toHaveCount(pages, { timeout: 20_000 });
}

export const pageLabel = (page: Page) => page.locator(".toolbar-page");
export const zoomLabel = (page: Page) => page.locator(".toolbar-zoom");
export const pageView = (page: Page, n: number) => page.locator(`[data-page="${n}"] .page-view`);
export const textLayer = (page: Page, n: number) => pageView(page, n).locator(".textLayer");
export const canvasOf = (page: Page, n: number) => pageView(page, n).locator("canvas");

/** Waits until page n has been drawn with a text layer. */
export async function waitForRender(page: Page, n: number): Promise<void> {
  await expect(canvasOf(page, n)).toHaveCount(1);
}

/** Moves the column as a scrollbar drag would, to `below` pixels under page n's top. */
export async function dragTo(page: Page, n: number, below = 0): Promise<void> {
  await page.evaluate(
    ({ n, below }) => {
      const column = document.querySelector(".viewer-column")!;
      // A drag on the scrollbar starts with a pointer press on the column.
      column.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      column.scrollTop = (document.querySelector(`[data-page="${n}"]`) as HTMLElement).offsetTop + below;
    },
    { n, below },
  );
}

/** Where the top of page n's wrapper sits below the top of the scrolling column, in pixels. */
export async function offsetFromColumnTop(page: Page, n: number): Promise<number> {
  return page.evaluate((n) => {
    const column = document.querySelector(".viewer-column")!;
    const wrapper = document.querySelector(`[data-page="${n}"]`)!;
    return wrapper.getBoundingClientRect().top - column.getBoundingClientRect().top - column.clientTop;
  }, n);
}

/** A reading once two in a row, `everyMs` apart, agree: where a scroll (animated by keys and
 *  buttons) has come to rest. */
export async function atRest(page: Page, read: () => Promise<number>, everyMs = 150): Promise<number> {
  for (let last = NaN; ; ) {
    const now = await read();
    if (now === last) return now;
    last = now;
    await page.waitForTimeout(everyMs);
  }
}

/** Once page n's top has reached the column's top (within 2 px, waiting 10 s at most), where it
 *  stays, frame by frame, for a second: the offsets of the frames it was more than 2 px away, or
 *  null when it never arrived. */
export async function framesOffTop(page: Page, n: number): Promise<number[] | null> {
  return page.evaluate(async (n) => {
    const column = document.querySelector(".viewer-column")!;
    const offset = () =>
      document.querySelector(`[data-page="${n}"]`)!.getBoundingClientRect().top - column.getBoundingClientRect().top - column.clientTop;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const from = performance.now();
    while (!document.querySelector(`[data-page="${n}"]`) || Math.abs(offset()) > 2) {
      if (performance.now() - from > 10_000) return null;
      await frame();
    }
    const landed = performance.now();
    const off: number[] = [];
    while (performance.now() - landed < 1000) {
      await frame();
      if (Math.abs(offset()) > 2) off.push(Math.round(offset()));
    }
    return off;
  }, n);
}

/** At one moment, once the frame is drawn: the page label's page, the page in view (the one whose
 *  top is nearest the top of the scrolling column), the column's offset, and whether the frame
 *  itself is unscrolled with the toolbar at the top of the window. */
export async function viewState(page: Page): Promise<{ label: number; inView: number; scrollTop: number; frameAtTop: boolean }> {
  return page.evaluate(async () => {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const column = document.querySelector(".viewer-column")!;
    const columnTop = column.getBoundingClientRect().top + column.clientTop;
    let inView = 1;
    let nearest = Infinity;
    for (const wrapper of column.querySelectorAll("[data-page]")) {
      const distance = Math.abs(wrapper.getBoundingClientRect().top - columnTop);
      if (distance < nearest) [nearest, inView] = [distance, Number((wrapper as HTMLElement).dataset.page)];
    }
    let frameAtTop = document.querySelector(".toolbar")!.getBoundingClientRect().top === 0;
    for (let e = column.parentElement; e; e = e.parentElement) frameAtTop &&= e.scrollTop === 0;
    const label = Number(document.querySelector(".toolbar-page")!.textContent!.split(" / ")[0]);
    return { label, inView, scrollTop: column.scrollTop, frameAtTop };
  });
}

/** Text of a page's text layer with all white space removed (spans join without gaps). */
export async function layerText(page: Page, n: number): Promise<string> {
  return (await textLayer(page, n).innerText()).replace(/\s+/g, "");
}

/** Saves a screenshot of the whole window into e2e/artifacts/. */
export async function snapshot(page: Page, name: string): Promise<void> {
  const dir = path.join(repoRoot, "e2e", "artifacts");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}
