import { invoke } from "../platform";
import type { Settings } from "../records/records";
import { DEFAULT_CHAT_BASE_URL } from "../store/initialState";
import type { AppStoreApi } from "../store/store";

/** Copies the stored settings into the store's configuration mirror; a failure keeps the
 *  store's initial values. */
export async function loadStoreConfig(store: AppStoreApi): Promise<void> {
  let settings: Settings;
  try {
    settings = await invoke<Settings>("get_settings");
  } catch {
    return;
  }
  const s = store.getState();
  s.setConfigured(settings.configured === true);
  s.setConfig({
    baseUrl: settings.chatBaseUrl || DEFAULT_CHAT_BASE_URL,
    chatModel: settings.chatModel || "gpt-4o-mini",
    embeddingModel: settings.embedModel || "nomic-embed-text-v1.5",
    persona: settings.persona || "Explain simply",
  });
}
