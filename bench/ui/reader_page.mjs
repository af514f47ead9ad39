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
 * Chooses a PDF through "Open PDF" and waits until the toolbar shows page 1 of `pages` and the
 * status line says the document is not indexed (the benchmarks index under the remote embedder,
 * which the viewer's check at opening never finds), so the same file chosen again counts too.
 */
export async function choosePdf(page, file, pages) {
  const status = page.locator(".chat-status");
  const wasReady = (await status.textContent())?.includes("Ready to answer");
  const chooser = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Open PDF" }).click();
  await (await chooser).setFiles(file);
  await page.locator(".toolbar-page", { hasText: new RegExp(`^1 / ${pages}$`) }).waitFor({ timeout: LIMIT_MS });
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
