import { invoke } from "../platform";
import type { AppStoreApi } from "../store/store";
import { buildSettingsPayload, type SettingsForm } from "./form";
import { storeTypedKeys } from "./keys";

/** Stores the form and the typed keys, mirrors the configuration into the store and closes the
 *  dialog. A failure is only written to the console; the dialog stays open as it was. */
export async function saveSettings(form: SettingsForm, store: AppStoreApi): Promise<void> {
  try {
    await invoke("set_settings", { settings: buildSettingsPayload(form) });
    await storeTypedKeys(form);
  } catch (e) {
    console.error("Save failed", e);
    return;
  }
  const s = store.getState();
  s.setConfigured(true);
  s.setConfig({
    baseUrl: form.chatBaseUrl,
    chatModel: form.chatModel,
    embeddingModel: form.localModel,
    persona: form.persona,
  });
  s.setActiveModal("none");
}
