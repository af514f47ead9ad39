import type { Slice } from "./slice";

// Opening a document resets everything that belongs to the previous one; the outline stays until
// the new one's arrives, and zoom, fit, sidebar, modal and configuration are the reader's own.
export const documentSlice: Slice<"setPdfDoc" | "setOutline" | "setSelection"> = (set) => ({
  setPdfDoc: (doc, fileName, fileHash) =>
    set({
      pdfDoc: doc,
      fileName,
      fileHash,
      totalPages: doc.numPages,
      currentPage: 1,
      selection: "",
      selectionQuads: [],
      indexState: "idle",
      indexProgress: null,
      activeHighlight: null,
      pendingQuestion: null,
      messages: [],
      streaming: false,
    }),
  setOutline: (outline) => set({ outline }),
  setSelection: (text, quads = []) => set({ selection: text, selectionQuads: quads }),
});
