// Setting the assistant up in the settings dialog against the fake endpoint: a question before
// set-up opens the dialog, the connection test reports each side, Save stores settings and keys
// through the back end; the local models' status on a fresh data directory.
import { expect, test, type Page } from "@playwright/test";
import { statusLine } from "../support/chat";
import { openPdf, openReader, snapshot, textLayer, useReader, waitForRender } from "../support/reader";

const session = useReader({ endpoint: true });

const settingsDialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });

/** Fills the chat section and the remote embeddings section. */
async function fillRemote(page: Page, chatModel: string, embedModel: string) {
  const dialog = settingsDialog(page);
  await dialog.getByLabel("Base URL").first().fill(session.fake!.url);
  await dialog.getByLabel("API Key").first().fill("sk-e2e-chat");
  await dialog.getByRole("textbox", { name: "Model", exact: true }).fill(chatModel);
  await dialog.getByRole("button", { name: "Remote" }).click();
  await dialog.getByLabel("Base URL").nth(1).fill(session.fake!.url);
  await dialog.getByLabel("API Key").nth(1).fill("sk-e2e-embed");
  await dialog.getByLabel("Model ID").fill(embedModel);
}

test("a question before set-up opens the settings; the test passes and Save sets the assistant up", async ({ page }) => {
  // The test session's keyring outlives the reader's data directory: start without keys.
  for (const slot of ["chat", "embed"]) await session.reader.call("delete_api_key", { slot });
  await openReader(page, session.reader);
  await expect(statusLine(page)).toContainText("Not configured — open Settings (⚙) to add your API key");
  await openPdf(page, "nested_outline.pdf", 9);
  await expect(page.getByPlaceholder("Configure API key to ask...")).toBeDisabled();

  // Asking about selected text is the one way to ask before set-up.
  await waitForRender(page, 1);
  await textLayer(page, 1).getByText("Content for Introduction").click({ clickCount: 3 });
  await page.getByRole("button", { name: "Ask about this selection" }).click();
  const dialog = settingsDialog(page);
  await expect(dialog).toBeVisible();

  await fillRemote(page, "gpt-4o-mini", "text-embedding-3-small");
  await dialog.getByRole("button", { name: "Test connection" }).click();
  await expect(dialog.getByText(/^Chat [✓✗]/)).toHaveText("Chat ✓");
  await expect(dialog.getByText(/^Embeddings [✓✗]/)).toHaveText("Embeddings ✓");
  // No key was saved when the dialog opened, and the test stored the keys without marking them.
  await expect(dialog.getByText("(saved)")).toHaveCount(0);
  await snapshot(page, "settings-test-passed");
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByPlaceholder("Ask anything...")).toBeEnabled();
  await expect(statusLine(page)).toContainText("Not indexed — first ask will index this document");

  // The back end holds what the dialog saved, the keys included.
  expect(await session.reader.call("get_settings")).toMatchObject({
    chatBaseUrl: session.fake!.url,
    chatModel: "gpt-4o-mini",
    embedBackend: "remote",
    embedBaseUrl: session.fake!.url,
    embedModelRemote: "text-embedding-3-small",
    configured: true,
  });
  for (const slot of ["chat", "embed"]) expect(await session.reader.call("has_api_key", { slot }), slot).toBe(true);

  // Opened again, the dialog shows the stored form on the Remote tab, with the keys marked saved.
  await page.getByTitle("Settings").click();
  await expect(dialog.getByLabel("Base URL").nth(1)).toHaveValue(session.fake!.url);
  await expect(dialog.getByText("(saved)")).toHaveCount(2);
  await expect(dialog.getByPlaceholder("Leave blank to keep saved key")).toHaveCount(2);
});

test("the connection test reports the chat and the embedding side each with its error", async ({ page }) => {
  await openReader(page, session.reader);
  await page.getByTitle("Settings").click();
  const dialog = settingsDialog(page);
  const cases: [string, string, string, string][] = [
    ["status-401", "text-embedding-3-small", "Chat ✗ — authentication failed — check your API key in Settings", "Embeddings ✓"],
    ["gpt-4o-mini", "status-429", "Chat ✓", "Embeddings ✗ — rate limited; retry shortly"],
  ];
  for (const [chatModel, embedModel, chatLine, embedLine] of cases) {
    await fillRemote(page, chatModel, embedModel);
    await dialog.getByRole("button", { name: "Test connection" }).click();
    await expect(dialog.getByText(/^Chat [✓✗]/)).toHaveText(chatLine);
    await expect(dialog.getByText(/^Embeddings [✓✗]/)).toHaveText(embedLine);
  }
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await expect(dialog).toHaveCount(0);
});

test("on a fresh data directory the local models are not downloaded and name their size", async ({ page }) => {
  await openReader(page, session.reader);
  await page.getByTitle("Settings").click();
  const dialog = settingsDialog(page);
  await dialog.getByRole("button", { name: "Local (recommended)" }).click();
  const model = dialog.getByRole("combobox", { name: "Model", exact: true });
  await expect(model.locator("option")).toHaveCount(5);
  const sizes: [string, string][] = [
    ["bge-small-en-v1.5", "Not downloaded (~32 MB)"],
    ["nomic-embed-text-v1.5-f32", "Not downloaded (~525 MB)"],
  ];
  for (const [id, status] of sizes) {
    await model.selectOption(id);
    await expect(dialog.getByText(status)).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Download" })).toBeEnabled();
  }
});
