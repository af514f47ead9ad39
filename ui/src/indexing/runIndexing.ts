// The indexing run: extract every page, write the audit file when it is switched on, and hand
// the pages with text to `index_document_cmd`, showing its progress. The run looks at its
// cancellation only before the back end is called and after it answers; the back end, which
// has no cancel command, runs to its end unseen. A run that fails keeps the indexing dialog up
// with the failure's text (`indexError`) until the user closes it.
import { Channel, errorText, invoke } from "../platform";
import type { PdfDocument } from "../pdf/types";
import type { IndexProgress } from "../records/records";
import type { AppStoreApi } from "../store/store";
import { buildAuditText } from "./audit";
import { extractAllPages } from "./extract";

export interface RunToken {
  cancelled: boolean;
}

export async function runIndexing(
  store: AppStoreApi,
  doc: PdfDocument,
  fileHash: string,
  token: RunToken,
): Promise<void> {
  const s = store.getState();
  s.setIndexError(null);
  s.setIndexState("extracting");
  let failure: string | null = null;
  try {
    const pages = await extractAllPages(doc);
    if (await invoke<boolean>("is_audit_enabled")) {
      try {
        await invoke("write_audit_file", { fileHash, content: buildAuditText(pages) });
      } catch (e) {
        console.warn("Failed to write PDF audit file:", errorText(e));
      }
    }
    const withText = pages.filter((p) => p.hasText);
    if (token.cancelled) return;

    s.setIndexState("indexing");
    const progress = new Channel<IndexProgress>((p) => {
      if (!token.cancelled) store.getState().setIndexProgress(p);
    });
    await invoke("index_document_cmd", { fileHash, pages: withText, progress });
  } catch (e) {
    failure = errorText(e);
  }
  if (token.cancelled) return;
  const after = store.getState();
  if (failure === null) {
    after.setIndexProgress(null);
    after.setIndexState("ready");
    after.setActiveModal("none");
  } else {
    after.setIndexState("idle");
    after.setIndexProgress(null);
    after.setIndexError(failure);
  }
}

/** Closes the indexing dialog. A run still going is left to its end unseen, and the status line
 *  goes back to what it said before the run: a run only starts for a document that is not ready
 *  (from the index-confirm dialog, or a re-index that cleared the index first). */
export function closeIndexing(store: AppStoreApi): void {
  const s = store.getState();
  if (s.indexState === "extracting" || s.indexState === "indexing") s.setIndexState("idle");
  s.setIndexProgress(null);
  s.setIndexError(null);
  s.setActiveModal("none");
}

/** The local model is not downloaded: the way out is the settings dialog's Download. */
export function needsModelDownload(failure: string): boolean {
  return /^Model '.*' is not downloaded/.test(failure);
}

/** Gives the held-back question back to the chat input (`restore`) when an indexing run fails,
 *  so that it is neither lost nor sent twice. Returns the unsubscribe function. */
export function restoreQuestionOnFailure(store: AppStoreApi, restore: (question: string) => void): () => void {
  return store.subscribe((now, before) => {
    if (now.indexError === null || before.indexError !== null || now.pendingQuestion === null) return;
    const question = now.pendingQuestion;
    now.setPendingQuestion(null);
    restore(question);
  });
}
