import { errorText, invoke } from "../platform";
import type { AppStoreApi } from "../store/store";
import { buildSettingsPayload, type FormUpdate, type SettingsForm } from "./form";
import { storeTypedKeys } from "./keys";

/** Stores the form and the typed keys, mirrors the configuration into the store and closes the
 *  dialog. On a failure (the key store refusing a key, say) the dialog stays open with the form as
 *  it was and shows the failure's text; it also goes to the console as "Save failed". */
export async function saveSettings(form: SettingsForm, store: AppStoreApi, update: FormUpdate): Promise<void> {
  update({ saveError: null });
  try {
    await invoke("set_settings", { settings: buildSettingsPayload(form) });
    await storeTypedKeys(form);
  } catch (e) {
    console.error("Save failed", e);
    update({ saveError: errorText(e) });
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
