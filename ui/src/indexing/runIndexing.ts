// The indexing run: extract every page, write the audit file when it is switched on, and hand
// the pages with text to `index_document_cmd`, showing its progress. The run looks at its
// cancellation only before the back end is called and after it answers; the back end, which
// has no cancel command, runs to its end unseen.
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
  s.setIndexState("extracting");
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
  let succeeded = true;
  try {
    await invoke("index_document_cmd", { fileHash, pages: withText, progress });
  } catch {
    succeeded = false;
  }
  if (token.cancelled) return;
  const after = store.getState();
  if (succeeded) {
    after.setIndexProgress(null);
    after.setIndexState("ready");
  } else {
    after.setIndexState("idle");
    after.setIndexProgress(null);
  }
  after.setActiveModal("none");
}
