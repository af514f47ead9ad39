import { invoke } from "../platform";
import type { EmbeddingModelInfo, KeySlot, Settings } from "../records/records";
import { formFromSettings, type FormUpdate } from "./form";

const hasApiKey = (slot: KeySlot): Promise<boolean> =>
  invoke<boolean>("has_api_key", { slot }).then(Boolean, () => false);

/** Fills the form of a dialog that has just opened, one call after the other. A failing key
 *  question leaves its marker off; a failure to read the settings or the model list ends the
 *  loading quietly with what the form has so far. */
export async function loadSettingsForm(update: FormUpdate): Promise<void> {
  let settings: Settings;
  try {
    settings = await invoke<Settings>("get_settings");
  } catch {
    return;
  }
  update(formFromSettings(settings));
  update({ chatKeySaved: await hasApiKey("chat") });
  update({ embedKeySaved: await hasApiKey("embed") });
  let models: EmbeddingModelInfo[];
  try {
    models = await invoke<EmbeddingModelInfo[]>("list_embedding_models");
  } catch {
    return;
  }
  update({ models });
}
