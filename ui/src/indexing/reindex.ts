import { errorText, invoke } from "../platform";
import type { AppStoreApi } from "../store/store";

const CONFIRM_TEXT =
  "Reindex this document?\n\nThis will delete the existing index and rebuild it with the current embedding model. This is useful if you changed the embedding model in Settings.";

/** Deletes the document's index, on the user's word, and starts a new run at once. */
export async function reindexDocument(store: AppStoreApi): Promise<void> {
  const { fileHash } = store.getState();
  if (!fileHash) return;
  if (!window.confirm(CONFIRM_TEXT)) return;
  try {
    await invoke("delete_document", { fileHash });
  } catch (e) {
    window.alert(`Failed to clear old index: ${errorText(e)}`);
    return;
  }
  store.getState().setIndexState("idle");
  store.getState().setActiveModal("indexing");
}
