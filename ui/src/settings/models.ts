import { invoke } from "../platform";
import type { ModelStatus } from "../records/records";
import type { SettingsForm } from "./form";

export interface StatusLine {
  text: string;
  ready: boolean;
}

/** The line under the local model list: ready, or the model's catalogue size in whole MB. */
export function modelStatusLine(status: ModelStatus): StatusLine {
  if (status.downloaded) return { text: "Resources ready", ready: true };
  return { text: `Not downloaded (~${Math.round(status.totalBytes / 1024 / 1024)} MB)`, ready: false };
}

/** Reveals the local model's folder, or the models folder for the remote backend; the dialog
 *  neither waits for the answer nor shows a failure. */
export function openModelsFolder(form: SettingsForm): void {
  const modelId = form.backend === "local" ? form.localModel : null;
  invoke("open_models_folder_cmd", { modelId }).catch(() => {});
}
