// Opening a document: the native dialog, the file's bytes, the document identity, the PDF
// library, the outline, and whether the back end has it indexed. A file that cannot be read or
// loaded (damaged, password-protected) leaves everything as it was, without a message.
import { configuredEmbeddingId } from "../indexing/embeddingId";
import { dialog, fs, invoke } from "../platform";
import { loadPdf } from "../pdf/library";
import type { OutlineEntry } from "../pdf/types";
import type { AppStoreApi } from "../store/store";
import { computeFileHashInWorker } from "./fileHash";

const PDF_FILTER = { name: "PDF", extensions: ["pdf"] };

export async function openPdf(store: AppStoreApi): Promise<void> {
  let path;
  try {
    path = await dialog.open({ multiple: false, directory: false, filters: [PDF_FILTER] });
  } catch (e) {
    console.error("Failed to show the open dialog:", e);
    return;
  }
  if (path === null || Array.isArray(path)) return;

  let doc;
  let fileHash;
  try {
    const bytes = await fs.readFile(path);
    // The library and the hashing worker each take a buffer over and run side by side; the
    // library's worker starts first, as page 1 waits for it.
    const copy = bytes.slice();
    const loading = loadPdf(bytes);
    const hashing = computeFileHashInWorker(copy);
    [fileHash, doc] = await Promise.all([hashing, loading]);
  } catch (e) {
    console.error("Failed to open PDF:", e);
    return;
  }
  const previous = store.getState().pdfDoc;
  store.getState().setPdfDoc(doc, path, fileHash);
  previous?.destroy();

  let outline: OutlineEntry[] = [];
  try {
    outline = ((await doc.getOutline()) as OutlineEntry[] | null) ?? [];
  } catch {
    // An unreadable outline shows as none.
  }
  // A document opened meanwhile has its own outline and index state.
  if (store.getState().pdfDoc !== doc) return;
  store.getState().setOutline(outline);

  const embedId = await configuredEmbeddingId();
  const indexed = embedId !== null && (await invoke<boolean>("is_indexed", { fileHash, embedId }).catch(() => false));
  if (store.getState().pdfDoc !== doc) return;
  store.getState().setIndexState(indexed === true ? "ready" : "idle");
}
