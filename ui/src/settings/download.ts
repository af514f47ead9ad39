// Downloading the selected local model, with its progress in the form. The back end keeps no
// record of a download in progress, and two downloads of one model would write the same partial
// files; so the page keeps the ids of the downloads it runs here, beyond the life of the dialog
// that started one, and starts no second download of a model while one runs.
import { Channel, errorText, invoke } from "../platform";
import type { DownloadProgress, EmbeddingModelInfo, ModelStatus } from "../records/records";
import type { FormUpdate, SettingsForm } from "./form";

let running: ReadonlySet<string> = new Set();
const listeners = new Set<() => void>();

/** The ids of the models being downloaded; a new set after every change. */
export function runningDownloads(): ReadonlySet<string> {
  return running;
}

export function subscribeDownloads(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function setRunning(id: string, on: boolean): void {
  const next = new Set(running);
  if (on) next.add(id);
  else next.delete(id);
  running = next;
  for (const listener of listeners) listener();
}

/** Downloads the model of the selected status, then refreshes its status and the model list. A
 *  failure is shown in an alert; the status then stays as it was. */
export async function downloadSelectedModel(
  form: SettingsForm,
  update: FormUpdate,
  alert: (text: string) => void = (text) => window.alert(text),
): Promise<void> {
  const status = form.selectedStatus;
  if (!status || form.downloading !== null || running.has(status.id)) return;
  const id = status.id;
  update({ downloading: id, cardClosed: false, progress: null });
  setRunning(id, true);
  try {
    const progress = new Channel<DownloadProgress>((message) => update({ progress: message }));
    await invoke("download_model_cmd", { modelId: id, progress });
    update({ selectedStatus: await invoke<ModelStatus>("model_status_cmd", { modelId: id }) });
    update({ models: await invoke<EmbeddingModelInfo[]>("list_embedding_models") });
  } catch (e) {
    alert(`Download failed: ${errorText(e)}`);
  } finally {
    setRunning(id, false);
    update({ downloading: null, cardClosed: false, progress: null });
  }
}
