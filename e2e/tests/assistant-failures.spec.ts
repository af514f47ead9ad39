// Failures of the assistant that the user must see and can get out of: a first indexing with the
// default local model not downloaded, Cancel of a running indexing, a document indexed with the
// remote embedder that reads as indexed when it is opened again, and keys typed without a Secret
// Service, which serve until the reader closes.
import { expect, test, type Page } from "@playwright/test";
import { Reader, configureAssistant } from "../support/processes.mjs";
import { ask, indexNow, questionInput, statusLine } from "../support/chat";
import { openPdf, openReader, useReader } from "../support/reader";

const session = useReader({ endpoint: true });

const settingsDialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });
const NOT_INDEXED = "Not indexed — first ask will index this document";

test("a first indexing with the local model not downloaded shows why and the way to Settings", async ({ page }) => {
  for (const slot of ["chat", "embed"]) await session.reader.call("delete_api_key", { slot });
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await page.getByTitle("Settings").click();
  const dialog = settingsDialog(page);
  // Only the chat section is filled; the embeddings stay on the default local model.
  await dialog.getByLabel("Base URL").first().fill(session.fake!.url);
  await dialog.getByLabel("API Key").first().fill("sk-e2e-chat");
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect(dialog).toHaveCount(0);

  await ask(page, "What does the introduction say?");
  await page.getByRole("dialog", { name: "Index for AI" }).getByRole("button", { name: "Index now" }).click();
  const failed = page.getByRole("dialog", { name: "Indexing failed" });
  await expect(failed).toBeVisible({ timeout: 20_000 });
  await expect(failed.getByRole("alert")).toHaveText(
    "Model 'nomic-embed-text-v1.5' is not downloaded — open Settings to download it",
  );
  // The question is back in the input, and the status says what is true.
  await expect(questionInput(page)).toHaveValue("What does the introduction say?");
  await expect(statusLine(page)).toContainText(NOT_INDEXED);
  await failed.getByRole("button", { name: "Open Settings" }).click();
  await expect(settingsDialog(page)).toBeVisible();
  await expect(settingsDialog(page).getByRole("button", { name: "Download" })).toBeVisible();
});

test("Cancel of a running indexing leaves the status as it was before", async ({ page }) => {
  // Embeddings that take long enough to cancel in the middle.
  await configureAssistant(session.reader, session.fake!, "gpt-4o-mini");
  await session.reader.call("set_settings", {
    settings: {
      ...(await session.reader.call("get_settings")),
      embedModelRemote: "hang",
    },
  });
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await expect(statusLine(page)).toContainText(NOT_INDEXED);
  await ask(page, "What does the introduction say?");
  await page.getByRole("dialog", { name: "Index for AI" }).getByRole("button", { name: "Index now" }).click();
  const indexing = page.getByRole("dialog", { name: "Indexing..." });
  await expect(indexing).toBeVisible();
  await expect(statusLine(page)).toContainText("Indexing...");
  await indexing.getByRole("button", { name: "Cancel" }).click();
  await expect(page.getByRole("dialog")).toHaveCount(0);
  await expect(statusLine(page)).toContainText(NOT_INDEXED);
});

test("a document indexed with the remote embedder reads as ready when opened again", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, "gpt-4o-mini");
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await ask(page, "What does the introduction say?");
  await indexNow(page);
  await openPdf(page, "rotation.pdf", 2);
  await expect(statusLine(page)).toContainText(NOT_INDEXED);
  await openPdf(page, "nested_outline.pdf", 9);
  await expect(statusLine(page)).toContainText("Ready to answer");
});

test("without a Secret Service, the typed key serves Test connection and Save for the run", async ({ page }) => {
  // A reader of its own that reaches no Secret Service.
  const reader = await Reader.start({ DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/quorel-no-bus" });
  try {
    await openReader(page, reader);
    await page.getByTitle("Settings").click();
    const dialog = settingsDialog(page);
    await dialog.getByLabel("Base URL").first().fill(session.fake!.url);
    await dialog.getByLabel("API Key").first().fill("sk-e2e-chat");
    await dialog.getByRole("button", { name: "Test connection" }).click();
    await expect(dialog.getByText(/^Chat [✓✗]/)).toHaveText("Chat ✓");
    await dialog.getByRole("button", { name: "Save" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(statusLine(page)).not.toContainText("Not configured");
    expect(await reader.call("has_api_key", { slot: "chat" })).toBe(true);
  } finally {
    await reader.stop();
  }
});
