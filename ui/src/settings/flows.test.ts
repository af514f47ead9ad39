// The dialog's flows against a stand-in back end on the page's command socket that answers each
// command the way the real one does: channel messages before the final answer.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { EmbeddingModelInfo, ModelStatus, Settings } from "../records/records";
import { createAppStore } from "../store/store";
import { runConnectionTest } from "./connectionTest";
import { downloadSelectedModel, runningDownloads } from "./download";
import { applyPatch, initialForm, type FormPatch, type SettingsForm } from "./form";
import { loadSettingsForm } from "./load";
import { saveSettings } from "./save";
import { socketBackend } from "../platform/socketBackend";

type Args = Record<string, unknown>;
/** A command's answer: its result, or `{ error }`, with optional channel messages before it. */
type Answer = { ok?: unknown; error?: string; messages?: unknown[]; hold?: Promise<void> };
let commands: Record<string, (args: Args) => Answer>;
let calls: [string, Args][];

beforeAll(() => {
  vi.stubGlobal("location", new URL("http://127.0.0.1:1/index.html"));
  vi.stubGlobal(
    "WebSocket",
    socketBackend(async (name, args, send) => {
      calls.push([name, args]);
      const command = commands[name];
      const answer: Answer = command ? command(args) : { error: `command ${name} not found` };
      const channel = (args.progress as { __channel: number } | undefined)?.__channel;
      for (const message of answer.messages ?? []) send(channel!, message);
      await answer.hold;
      if ("error" in answer) throw new Error(answer.error);
      return answer.ok;
    }),
  );
});

afterAll(() => {
  vi.unstubAllGlobals();
});

beforeEach(() => {
  commands = {};
  calls = [];
});

const names = () => calls.map(([name]) => name);
const status = (id: string, downloaded: boolean): ModelStatus => ({
  id,
  downloaded,
  files: [],
  presentBytes: downloaded ? 33_702_050 : 0,
  totalBytes: 33_702_050,
});
const catalogue = (downloaded: boolean): EmbeddingModelInfo[] =>
  ["bge-small-en-v1.5", "nomic-embed-text-v1.5"].map((id) => ({
    id,
    displayName: id,
    dimensions: 384,
    status: status(id, downloaded),
  }));
const stored: Settings = {
  chatBaseUrl: "http://chat/v1",
  chatModel: "m",
  embedBackend: "remote",
  embedModel: "",
  embedBaseUrl: "http://embed/v1",
  embedModelRemote: "r",
  topK: 0,
  persona: "Summarize",
  configured: true,
  logLevel: "debug",
};

/** A form as the dialog holds it, with every patch applied and recorded. */
function dialogForm(patch: FormPatch = {}) {
  const patches: FormPatch[] = [];
  let form = applyPatch(initialForm({ baseUrl: "B", chatModel: "C", embeddingModel: "bge-small-en-v1.5" }), patch);
  return {
    patches,
    get form(): SettingsForm {
      return form;
    },
    update: (p: FormPatch) => {
      patches.push(p);
      form = applyPatch(form, p);
    },
  };
}

describe("loadSettingsForm", () => {
  it("asks for the settings, both keys and the models in turn, and shows them", async () => {
    commands = {
      get_settings: () => ({ ok: stored }),
      has_api_key: (a) => ({ ok: a.slot === "embed" }),
      list_embedding_models: () => ({ ok: catalogue(false) }),
    };
    const d = dialogForm();
    await loadSettingsForm(d.update);
    expect(calls).toEqual([
      ["get_settings", {}],
      ["has_api_key", { slot: "chat" }],
      ["has_api_key", { slot: "embed" }],
      ["list_embedding_models", {}],
    ]);
    expect(d.form).toMatchObject({
      chatBaseUrl: "http://chat/v1",
      backend: "remote",
      embedBaseUrl: "http://embed/v1",
      remoteModel: "r",
      localModel: "nomic-embed-text-v1.5",
      topK: 6,
      chatKeySaved: false,
      embedKeySaved: true,
      selectedStatus: null,
    });
    d.update({ backend: "local" });
    expect(d.form.selectedStatus).toEqual(status("nomic-embed-text-v1.5", false));
  });

  it("goes on past a failing key question and stops quietly at a failing settings read", async () => {
    commands = {
      get_settings: () => ({ ok: stored }),
      has_api_key: (a) => (a.slot === "chat" ? { error: "keyring locked" } : { ok: true }),
      list_embedding_models: () => ({ error: "disk gone" }),
    };
    const d = dialogForm();
    await loadSettingsForm(d.update);
    expect(d.form).toMatchObject({ chatKeySaved: false, embedKeySaved: true, models: [] });

    commands.get_settings = () => ({ error: "database is locked" });
    calls = [];
    const e = dialogForm();
    await loadSettingsForm(e.update);
    expect(names()).toEqual(["get_settings"]);
    expect(e.patches).toEqual([]);
  });
});

describe("runConnectionTest", () => {
  const result = { chatOk: true, chatErr: null, embedOk: false, embedErr: "network error: refused" };

  it("stores the form and the typed keys before it tests, and shows the result", async () => {
    commands = { set_settings: () => ({}), set_api_key: () => ({}), test_connection: () => ({ ok: result }) };
    const d = dialogForm({ backend: "remote", chatKey: "sk-chat", embedKey: "sk-embed", embedBaseUrl: "http://e" });
    await runConnectionTest(d.form, d.update);
    expect(names()).toEqual(["set_settings", "set_api_key", "set_api_key", "test_connection"]);
    expect((calls[0][1].settings as Settings).configured).toBe(true);
    expect(calls.slice(1).map(([, a]) => a)).toEqual([
      { slot: "chat", key: "sk-chat" },
      { slot: "embed", key: "sk-embed" },
      { chatKey: "sk-chat", embedKey: "sk-embed" },
    ]);
    expect(d.patches[0]).toEqual({ testing: true, testResult: null });
    expect(d.form).toMatchObject({ testing: false, testResult: result });
  });

  it("leaves empty keys to the stored ones, and a local backend's typed embedding key unsent", async () => {
    commands = { set_settings: () => ({}), test_connection: () => ({ ok: result }) };
    const d = dialogForm({ backend: "local", embedKey: "typed on the Remote tab" });
    await runConnectionTest(d.form, d.update);
    expect(calls.map(([n, a]) => (n === "set_settings" ? n : [n, a]))).toEqual([
      "set_settings",
      ["test_connection", { chatKey: null, embedKey: null }],
    ]);
  });

  it("shows a failing step's text for both probes", async () => {
    commands = { set_settings: () => ({ error: "disk I/O error" }) };
    const d = dialogForm({ chatKey: "sk" });
    await runConnectionTest(d.form, d.update);
    expect(names()).toEqual(["set_settings"]);
    expect(d.form).toMatchObject({
      testing: false,
      testResult: { chatOk: false, chatErr: "disk I/O error", embedOk: false, embedErr: "disk I/O error" },
    });
  });
});

describe("saveSettings", () => {
  it("stores the form and the typed keys, then mirrors the configuration and closes", async () => {
    commands = { set_settings: () => ({}), set_api_key: () => ({}) };
    const store = createAppStore();
    store.getState().setActiveModal("setup");
    const d = dialogForm({ chatBaseUrl: "http://c", chatModel: "cm", localModel: "bge-base-en-v1.5", persona: "Summarize", chatKey: "sk" });
    await saveSettings(d.form, store, d.update);
    expect(calls).toEqual([
      ["set_settings", { settings: expect.objectContaining({ chatBaseUrl: "http://c", embedModel: "bge-base-en-v1.5" }) }],
      ["set_api_key", { slot: "chat", key: "sk" }],
    ]);
    expect(store.getState()).toMatchObject({
      configured: true,
      baseUrl: "http://c",
      chatModel: "cm",
      embeddingModel: "bge-base-en-v1.5",
      persona: "Summarize",
      activeModal: "none",
    });
  });

  it.each([
    ["the settings", { set_settings: () => ({ error: "invalid args `settings`" }) }, ["set_settings"], "invalid args `settings`"],
    [
      "a key",
      { set_settings: () => ({}), set_api_key: () => ({ error: "invalid args `key`" }) },
      ["set_settings", "set_api_key"],
      "invalid args `key`",
    ],
  ])("shows a failure to store %s in the dialog and keeps it open", async (_what, failing, sent, text) => {
    commands = failing;
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = createAppStore();
    store.getState().setActiveModal("setup");
    const d = dialogForm({ chatKey: "sk", saveError: "an earlier failure" });
    await saveSettings(d.form, store, d.update);
    expect(names()).toEqual(sent);
    expect(logged.mock.calls[0][0]).toBe("Save failed");
    expect(d.patches).toEqual([{ saveError: null }, { saveError: text }]);
    expect(store.getState()).toMatchObject({ configured: false, activeModal: "setup", chatModel: "gpt-4o-mini" });
    logged.mockRestore();
  });
});

describe("downloadSelectedModel", () => {
  const progress = (doneBytes: number, file: string) => ({ doneBytes, totalBytes: 33_702_050, file });

  it("shows each progress message, then refreshes the status and the list", async () => {
    commands = {
      download_model_cmd: () => ({ messages: [progress(700, "model.onnx"), progress(33_702_050, "special_tokens_map.json")] }),
      model_status_cmd: (a) => ({ ok: status(a.modelId as string, true) }),
      list_embedding_models: () => ({ ok: catalogue(true) }),
    };
    const d = dialogForm({ models: catalogue(false) });
    const alerts: string[] = [];
    await downloadSelectedModel(d.form, d.update, (t) => alerts.push(t));
    expect(calls.map(([n, a]) => [n, a.modelId])).toEqual([
      ["download_model_cmd", "bge-small-en-v1.5"],
      ["model_status_cmd", "bge-small-en-v1.5"],
      ["list_embedding_models", undefined],
    ]);
    expect(d.patches.slice(0, 3)).toEqual([
      { downloading: "bge-small-en-v1.5", cardClosed: false, progress: null },
      { progress: progress(700, "model.onnx") },
      { progress: progress(33_702_050, "special_tokens_map.json") },
    ]);
    expect(alerts).toEqual([]);
    expect(d.form).toMatchObject({ downloading: null, cardClosed: false, progress: null, selectedStatus: status("bge-small-en-v1.5", true) });
  });

  it("alerts a failure and keeps the status it had", async () => {
    commands = { download_model_cmd: () => ({ messages: [progress(5, "model.onnx")], error: "HTTP 404: Not Found" }) };
    const d = dialogForm({ models: catalogue(false) });
    const before = d.form.selectedStatus;
    const alerts: string[] = [];
    await downloadSelectedModel({ ...d.form, cardClosed: true }, d.update, (t) => alerts.push(t));
    expect(alerts).toEqual(["Download failed: HTTP 404: Not Found"]);
    expect(names()).toEqual(["download_model_cmd"]);
    expect(d.form).toMatchObject({ downloading: null, cardClosed: false, progress: null });
    expect(d.form.selectedStatus).toBe(before);
  });

  it("starts no second download of a model while one runs, even from another dialog", async () => {
    let release = () => {};
    const hold = new Promise<void>((r) => (release = r));
    commands = {
      download_model_cmd: () => ({ hold }),
      model_status_cmd: (a) => ({ ok: status(a.modelId as string, true) }),
      list_embedding_models: () => ({ ok: catalogue(true) }),
    };
    const first = dialogForm({ models: catalogue(false) });
    const running = downloadSelectedModel(first.form, first.update, () => {});
    expect(runningDownloads().has("bge-small-en-v1.5")).toBe(true);
    const reopened = dialogForm({ models: catalogue(false) });
    await downloadSelectedModel(reopened.form, reopened.update, () => {});
    await downloadSelectedModel({ ...first.form, downloading: "bge-small-en-v1.5" }, first.update, () => {});
    await downloadSelectedModel(dialogForm().form, () => {}, () => {});
    release();
    await running;
    expect(names().filter((n) => n === "download_model_cmd")).toHaveLength(1);
    expect(reopened.patches).toEqual([]);
    expect(runningDownloads().size).toBe(0);
  });
});
