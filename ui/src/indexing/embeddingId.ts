// The embedding id a document is indexed under for the configured embedder: the same id that
// `index_document_cmd` stores, so that `is_indexed` finds a document indexed with either backend.
//   local:  "local:" + the catalogue model id
//   remote: "remote:" + the base URL without its trailing "/" + "/" + the model name
import { invoke } from "../platform";
import type { Settings } from "../records/records";

/** The id of the embedder these settings choose; "remote" must match exactly, as in the back end. */
export function embeddingIdOf(settings: Pick<Settings, "embedBackend" | "embedModel" | "embedBaseUrl" | "embedModelRemote">): string {
  if (settings.embedBackend === "remote") {
    const baseUrl = (settings.embedBaseUrl ?? "").replace(/\/+$/, "");
    return `remote:${baseUrl}/${settings.embedModelRemote ?? ""}`;
  }
  return `local:${settings.embedModel}`;
}

/** The id of the stored settings' embedder, or null when they cannot be read. */
export async function configuredEmbeddingId(): Promise<string | null> {
  try {
    return embeddingIdOf(await invoke<Settings>("get_settings"));
  } catch {
    return null;
  }
}
