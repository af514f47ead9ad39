import { describe, expect, it } from "vitest";
import type { ConnectionTestResult, EmbeddingModelInfo, ModelStatus, Settings } from "../records/records";
import { testResultLines } from "./connectionTest";
import { downloadCardValues } from "./downloadCard";
import { applyPatch, buildSettingsPayload, formFromSettings, initialForm, type SettingsForm } from "./form";
import { modelStatusLine } from "./models";

const stored: Settings = {
  chatBaseUrl: "http://127.0.0.1:9/v1",
  chatModel: "m",
  embedBackend: "local",
  embedModel: "bge-small-en-v1.5",
  embedBaseUrl: null,
  embedModelRemote: null,
  topK: 6,
  persona: "Summarize",
  configured: true,
  logLevel: "debug",
};
const fresh = () => initialForm({ baseUrl: "B", chatModel: "C", embeddingModel: "bge-small-en-v1.5" });
const status = (id: string, downloaded: boolean, totalBytes = 33_702_050): ModelStatus => ({
  id,
  downloaded,
  files: [],
  presentBytes: 0,
  totalBytes,
});
const info = (id: string, downloaded: boolean): EmbeddingModelInfo => ({
  id,
  displayName: id,
  dimensions: 384,
  status: status(id, downloaded),
});

describe("formFromSettings", () => {
  it.each<[string, Partial<Settings>, Partial<SettingsForm>]>([
    [
      "remote settings open the Remote tab with their endpoint",
      { embedBackend: "remote", embedBaseUrl: "http://e/v1", embedModelRemote: "text-embedding-3-small", topK: 12 },
      { backend: "remote", embedBaseUrl: "http://e/v1", remoteModel: "text-embedding-3-small", topK: 12 },
    ],
    ["a topK of 0 shows 6", { topK: 0 }, { topK: 6 }],
    ["a negative topK stays", { topK: -3 }, { topK: -3 }],
    ["only the exact word remote selects it", { embedBackend: "Remote" }, { backend: "local" }],
    [
      "empty texts fall back to the defaults",
      { chatBaseUrl: "", chatModel: "", embedModel: "", persona: "", logLevel: "" },
      {
        chatBaseUrl: "https://api.openai.com/v1",
        chatModel: "gpt-4o-mini",
        localModel: "nomic-embed-text-v1.5",
        persona: "Explain simply",
        logLevel: "info",
      },
    ],
  ])("%s", (_name, settings, expected) => {
    expect(applyPatch(fresh(), formFromSettings({ ...stored, ...settings }))).toMatchObject(expected);
  });

  it("keeps typed remote fields when none are stored", () => {
    const form = { ...fresh(), embedBaseUrl: "typed", remoteModel: "typed" };
    expect(applyPatch(form, formFromSettings({ ...stored, embedBaseUrl: "", embedModelRemote: null }))).toMatchObject({
      embedBaseUrl: "typed",
      remoteModel: "typed",
    });
  });
});

describe("buildSettingsPayload", () => {
  const typed: SettingsForm = {
    ...fresh(),
    chatBaseUrl: " http://c/v1/ ",
    chatModel: "gpt",
    localModel: "bge-base-en-v1.5",
    embedBaseUrl: " http://e/v1 ",
    embedKey: "k",
    remoteModel: "r",
    topK: 0,
    persona: "Summarize",
    logLevel: "trace",
  };

  it.each<[string, Partial<SettingsForm>, Pick<Settings, "embedBackend" | "embedBaseUrl" | "embedModelRemote">]>([
    ["local drops the remote fields typed earlier", { backend: "local" }, { embedBackend: "local", embedBaseUrl: null, embedModelRemote: null }],
    ["remote sends them untrimmed", { backend: "remote" }, { embedBackend: "remote", embedBaseUrl: " http://e/v1 ", embedModelRemote: "r" }],
    ["remote sends emptied ones as empty, so they replace the stored ones", { backend: "remote", embedBaseUrl: "", remoteModel: "" }, { embedBackend: "remote", embedBaseUrl: "", embedModelRemote: "" }],
  ])("%s", (_name, patch, expected) => {
    const payload = buildSettingsPayload({ ...typed, ...patch });
    expect(payload).toEqual({
      chatBaseUrl: " http://c/v1/ ",
      chatModel: "gpt",
      embedModel: "bge-base-en-v1.5",
      topK: 0,
      persona: "Summarize",
      logLevel: "trace",
      configured: true,
      ...expected,
    });
    expect(Object.keys(payload)).toEqual([
      "chatBaseUrl",
      "chatModel",
      "embedBackend",
      "embedModel",
      "embedBaseUrl",
      "embedModelRemote",
      "topK",
      "persona",
      "logLevel",
      "configured",
    ]);
  });
});

describe("selected status", () => {
  it("follows the local model, the list and the backend, and is kept otherwise", () => {
    const models = [info("bge-small-en-v1.5", false), info("bge-base-en-v1.5", true)];
    let form = applyPatch(fresh(), { models });
    expect(form.selectedStatus).toBe(models[0].status);
    form = applyPatch(form, { localModel: "bge-base-en-v1.5" });
    expect(form.selectedStatus).toBe(models[1].status);
    form = applyPatch(form, { backend: "remote" });
    expect(form.selectedStatus).toBeNull();
    form = applyPatch(form, { backend: "local" });
    expect(form.selectedStatus).toBe(models[1].status);
    const reported = status("bge-base-en-v1.5", true);
    form = applyPatch(form, { selectedStatus: reported });
    form = applyPatch(form, { chatKey: "typed", progress: null });
    expect(form.selectedStatus).toBe(reported);
    form = applyPatch(form, { localModel: "not-listed" });
    expect(form.selectedStatus).toBeNull();
  });
});

describe("modelStatusLine", () => {
  it.each<[string, ModelStatus, string, boolean]>([
    ["bge-small-en-v1.5 on a fresh data directory", status("bge-small-en-v1.5", false, 33_702_050), "Not downloaded (~32 MB)", false],
    ["nomic-embed-text-v1.5-f32 on a fresh data directory", status("nomic-embed-text-v1.5-f32", false, 550_702_050), "Not downloaded (~525 MB)", false],
    ["a size just over half a MB rounds up", status("x", false, 1_572_865), "Not downloaded (~2 MB)", false],
    ["a downloaded model", status("bge-small-en-v1.5", true), "Resources ready", true],
  ])("%s", (_name, s, text, ready) => {
    expect(modelStatusLine(s)).toEqual({ text, ready });
  });
});

describe("downloadCardValues", () => {
  it.each<[string, Parameters<typeof downloadCardValues>[0], number, string]>([
    ["before the first message", null, 0, "0.0 / 0.0 MB — "],
    ["a first file present", { doneBytes: 33_000_000, totalBytes: 33_702_050, file: "model.onnx" }, 98, "31.5 / 32.1 MB — model.onnx"],
    ["more bytes than the catalogue says", { doneBytes: 40_000_000, totalBytes: 33_702_050, file: "config.json" }, 100, "38.1 / 32.1 MB — config.json"],
    ["a total of 0", { doneBytes: 5, totalBytes: 0, file: "a" }, 0, "0.0 / 0.0 MB — a"],
  ])("%s", (_name, progress, percent, text) => {
    expect(downloadCardValues(progress)).toEqual({ percent, text });
  });
});

describe("testResultLines", () => {
  it.each<[string, ConnectionTestResult, string, string]>([
    ["both probes work", { chatOk: true, chatErr: null, embedOk: true, embedErr: null }, "Chat ✓ ", "Embeddings ✓ "],
    [
      "each probe says why it failed",
      { chatOk: false, chatErr: "No API key set", embedOk: false, embedErr: "rate limited; retry shortly" },
      "Chat ✗ — No API key set",
      "Embeddings ✗ — rate limited; retry shortly",
    ],
  ])("%s", (_name, result, chat, embed) => {
    expect(testResultLines(result)).toEqual([
      { text: chat, ok: result.chatOk },
      { text: embed, ok: result.embedOk },
    ]);
  });
});
