// The chat panel from a test's side: asking, consenting to indexing, and reading the answer.
import { expect, type Page } from "@playwright/test";

export const questionInput = (page: Page) => page.getByPlaceholder("Ask anything...");
export const assistantBubbles = (page: Page) => page.locator(".chat-bubble.assistant");
export const lastAnswer = (page: Page) => assistantBubbles(page).last();
export const chip = (page: Page, label: string) => page.locator(".chat-chip", { hasText: label });
export const statusLine = (page: Page) => page.locator(".chat-status");

/** Types a question and sends it with Enter. */
export async function ask(page: Page, question: string): Promise<void> {
  await questionInput(page).fill(question);
  await questionInput(page).press("Enter");
}

/** Consents in the index-confirm dialog and waits until indexing has finished, `timeout` ms at
 *  most (a long book takes minutes). */
export async function indexNow(page: Page, timeout = 20_000): Promise<void> {
  const confirm = page.getByRole("dialog", { name: "Index for AI" });
  await expect(confirm).toBeVisible();
  await confirm.getByRole("button", { name: "Index now" }).click();
  await expect(page.getByRole("dialog")).toHaveCount(0, { timeout });
  await expect(statusLine(page)).toContainText("Ready to answer");
}

/** Waits until the last question has its answer and no answer streams any more. A question held
 *  back for indexing is sent a moment after the index is ready, so "Thinking..." alone can be
 *  absent before the answer has begun. */
export async function answerDone(page: Page): Promise<void> {
  await expect(page.locator(".chat-bubble").last()).toHaveClass(/\bassistant\b/, { timeout: 20_000 });
  await expect(page.getByText("Thinking...")).toHaveCount(0, { timeout: 20_000 });
}
