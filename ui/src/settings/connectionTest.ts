// Test connection: the form is stored first (with `configured` true), so the back end tests
// what the dialog shows; the store's configuration mirror is left alone.
import { errorText, invoke } from "../platform";
import type { ConnectionTestResult } from "../records/records";
import { buildSettingsPayload, type FormUpdate, type SettingsForm } from "./form";
import { storeTypedKeys, typedEmbedKey } from "./keys";

export async function runConnectionTest(form: SettingsForm, update: FormUpdate): Promise<void> {
  update({ testing: true, testResult: null });
  let testResult: ConnectionTestResult;
  try {
    await invoke("set_settings", { settings: buildSettingsPayload(form) });
    await storeTypedKeys(form);
    testResult = await invoke<ConnectionTestResult>("test_connection", {
      chatKey: form.chatKey !== "" ? form.chatKey : null,
      embedKey: typedEmbedKey(form),
    });
  } catch (e) {
    const text = errorText(e);
    testResult = { chatOk: false, chatErr: text, embedOk: false, embedErr: text };
  }
  update({ testing: false, testResult });
}

export interface ResultLine {
  text: string;
  ok: boolean;
}

const resultLine = (name: string, ok: boolean, err: string | null): ResultLine => ({
  text: `${name} ${ok ? "✓" : "✗"} ${err ? `— ${err}` : ""}`,
  ok,
});

/** The two lines that show a test result: chat, then embeddings. */
export function testResultLines(result: ConnectionTestResult): [ResultLine, ResultLine] {
  return [resultLine("Chat", result.chatOk, result.chatErr), resultLine("Embeddings", result.embedOk, result.embedErr)];
}
