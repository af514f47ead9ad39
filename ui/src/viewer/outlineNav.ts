import type { OutlineDest, PdfDocument } from "../pdf/types";
import type { AppStoreApi } from "../store/store";

/** The 1-based page a destination points at, or null when it points nowhere in the document. */
export async function destinationPage(doc: PdfDocument, dest: OutlineDest): Promise<number | null> {
  let explicit: unknown[] | null = null;
  if (typeof dest === "string") explicit = await doc.getDestination(dest);
  else if (Array.isArray(dest)) explicit = dest;
  if (!explicit || explicit.length === 0) return null;
  const ref = explicit[0];
  if (typeof ref !== "object" || ref === null || !("num" in ref) || !("gen" in ref)) return null;
  return (await doc.getPageIndex(ref as { num: number; gen: number })) + 1;
}

/** Moves to the page of an outline entry's destination; failures leave the page as it is. */
export async function goToOutlineItem(store: AppStoreApi, dest: OutlineDest): Promise<void> {
  const doc = store.getState().pdfDoc;
  if (!doc) return;
  try {
    const page = await destinationPage(doc, dest);
    if (page !== null && store.getState().pdfDoc === doc) store.getState().setCurrentPage(page);
  } catch {
    // A broken destination goes nowhere.
  }
}
