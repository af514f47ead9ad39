// Setting the assistant up in the settings dialog against the fake endpoint: a question before
// set-up opens the dialog, the connection test reports each side, Save stores settings and keys
// through the back end and a question then goes through; the stored settings fill the form; the
// local models' status on a fresh data directory and a download that fails.
import { expect, test, type Page } from "@playwright/test";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { answerDone, ask, indexNow, lastAnswer, statusLine } from "../support/chat";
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

/** Every file under a folder, by path relative to it. */
const filesUnder = (dir: string): string[] =>
  readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => e.name);

test("the dialog opens with the stored settings, on the stored embedding side", async ({ page }) => {
  const dialog = settingsDialog(page);
  const cases = [
    {
      name: "remote",
      keys: true,
      stored: {
        chatBaseUrl: `${session.fake!.url}/v1`,
        chatModel: "gpt-4o",
        embedBackend: "remote",
        embedModel: "bge-small-en-v1.5",
        embedBaseUrl: `${session.fake!.url}/embed`,
        embedModelRemote: "text-embedding-3-large",
        topK: 0,
        persona: "Summarize",
        configured: true,
        logLevel: "debug",
      },
      // A stored top-K of 0 shows the default.
      topK: "6",
    },
    {
      name: "local",
      keys: false,
      stored: {
        chatBaseUrl: session.fake!.url,
        chatModel: "llama3",
        embedBackend: "local",
        embedModel: "bge-small-en-v1.5",
        embedBaseUrl: null,
        embedModelRemote: null,
        topK: 12,
        persona: "Cite sources strictly",
        configured: true,
        logLevel: "warn",
      },
      topK: "12",
    },
  ];
  for (const { name, keys, stored, topK } of cases) {
    await session.reader.call("set_settings", { settings: stored });
    for (const slot of ["chat", "embed"]) {
      if (keys) await session.reader.call("set_api_key", { slot, key: `sk-stored-${slot}` });
      else await session.reader.call("delete_api_key", { slot });
    }
    await openReader(page, session.reader);
    await page.getByTitle("Settings").click();
    await expect(dialog.getByLabel("Base URL").first(), name).toHaveValue(stored.chatBaseUrl);
    await expect(dialog.getByRole("textbox", { name: "Model", exact: true }), name).toHaveValue(stored.chatModel);
    // Keys are never read back: the inputs stay empty and only the markers tell.
    await expect(dialog.getByLabel("API Key").first(), name).toHaveValue("");
    await expect(dialog.getByText("(saved)"), name).toHaveCount(keys ? 2 : 0);
    if (stored.embedBackend === "remote") {
      await expect(dialog.getByLabel("Base URL").nth(1), name).toHaveValue(stored.embedBaseUrl!);
      await expect(dialog.getByLabel("Model ID"), name).toHaveValue(stored.embedModelRemote!);
      await expect(dialog.getByLabel("API Key").nth(1), name).toHaveAttribute("placeholder", "Leave blank to keep saved key");
    } else {
      await expect(dialog.getByRole("combobox", { name: "Model", exact: true }), name).toHaveValue(stored.embedModel);
      await expect(dialog.getByText("Not downloaded (~32 MB)"), name).toBeVisible();
      await expect(dialog.getByText("Runs locally on your device — free, private, offline."), name).toBeVisible();
    }
    await dialog.getByRole("button", { name: "Advanced" }).click();
    await expect(dialog.getByLabel("Top-K retrieval"), name).toHaveValue(topK);
    await expect(dialog.getByLabel("Persona"), name).toHaveValue(stored.persona);
    await expect(dialog.getByLabel("Log level"), name).toHaveValue(stored.logLevel);
    await expect(dialog.getByRole("button", { name: "Hide advanced" }), name).toBeVisible();
    await snapshot(page, `settings-${name}`);
    // Cancel stores nothing (a stored top-K of 0 would have become 6). A null optional field
    // keeps its earlier row, so only the remote case compares those two.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect(dialog).toHaveCount(0);
    const { embedBaseUrl, embedModelRemote, ...required } = stored;
    expect(await session.reader.call("get_settings"), name).toMatchObject(
      embedBaseUrl === null ? required : { ...required, embedBaseUrl, embedModelRemote },
    );
  }
});

test("after switching to Remote and saving, a question is indexed for and answered", async ({ page }) => {
  await session.reader.call("set_settings", {
    settings: { chatBaseUrl: "", chatModel: "", embedBackend: "local", embedModel: "nomic-embed-text-v1.5", topK: 6, persona: "Explain simply", configured: false, logLevel: "info" },
  });
  for (const slot of ["chat", "embed"]) await session.reader.call("delete_api_key", { slot });
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await expect(statusLine(page)).toContainText("Not configured — open Settings (⚙) to add your API key");

  await page.getByTitle("Settings").click();
  const dialog = settingsDialog(page);
  await expect(dialog.getByRole("button", { name: "Local (recommended)" })).toBeVisible();
  await fillRemote(page, "gpt-4o-mini", "text-embedding-3-small");
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(statusLine(page)).toContainText("Not indexed — first ask will index this document");

  // The question shares its words with a chunk, so the answer is grounded in the document.
  await ask(page, "Content for Second Topic?");
  await indexNow(page);
  await answerDone(page);
  await expect(lastAnswer(page)).toHaveText("The document explains this on its first page [1].");
  await expect(page.locator(".chat-chip")).toHaveCount(1);
});

test("a failed download says why in an alert, leaves no partial file and offers Download again", async ({ page }) => {
  // A folder stands where the first partial file must be written, so the download fails before
  // any request leaves the machine.
  mkdirSync(join(session.reader.dataHome, "app.quorel.pdf", "models", "bge-small-en-v1.5", "model.onnx.part"), { recursive: true });
  const alerts: string[] = [];
  page.on("dialog", (alert) => {
    alerts.push(alert.message());
    void alert.accept();
  });
  await openReader(page, session.reader);
  await page.getByTitle("Settings").click();
  const dialog = settingsDialog(page);
  await dialog.getByRole("button", { name: "Local (recommended)" }).click();
  await dialog.getByRole("combobox", { name: "Model", exact: true }).selectOption("bge-small-en-v1.5");
  await dialog.getByRole("button", { name: "Download" }).click();
  await expect.poll(() => alerts.length, { timeout: 30_000 }).toBe(1);
  expect(alerts[0]).toMatch(/^Download failed: \S/);
  expect(alerts[0]).toContain("model.onnx.part");
  await expect(dialog.getByRole("button", { name: "Download" })).toBeEnabled();
  await expect(dialog.getByText("Not downloaded (~32 MB)")).toBeVisible();
  await expect(page.getByText("Downloading model...")).toHaveCount(0);
  expect(filesUnder(session.reader.dataHome).filter((f) => f.endsWith(".part"))).toEqual([]);
  expect(await session.reader.call("model_status_cmd", { modelId: "bge-small-en-v1.5" })).toMatchObject({ downloaded: false, presentBytes: 0 });
});
