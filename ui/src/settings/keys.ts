// The API keys typed in the settings dialog. An empty input keeps the stored key; the embedding
// key counts only while the remote backend is chosen.
import { invoke } from "../platform";
import type { KeySlot } from "../records/records";
import type { SettingsForm } from "./form";

/** The typed embedding key, or null when it is empty or the backend is local. */
export function typedEmbedKey(form: SettingsForm): string | null {
  return form.backend === "remote" && form.embedKey !== "" ? form.embedKey : null;
}

/** Stores the typed keys with `set_api_key`, the chat key first. */
export async function storeTypedKeys(form: SettingsForm): Promise<void> {
  const keys: [KeySlot, string | null][] = [
    ["chat", form.chatKey !== "" ? form.chatKey : null],
    ["embed", typedEmbedKey(form)],
  ];
  for (const [slot, key] of keys) {
    if (key !== null) await invoke("set_api_key", { slot, key });
  }
}
