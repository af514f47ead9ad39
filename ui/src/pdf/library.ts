// Loading documents with pdf.js: the worker script, and the data files the library fetches at run
// time. Without the CMaps the text of CID-keyed CJK fonts extracts as nothing or garbage
// (vertical.pdf, issue16538.pdf), so they ship beside the bundle (see vite.config.ts).
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import type { PdfDocument } from "./types";

export const pdfWorkerUrl: string = workerUrl;

const dataBase = `${import.meta.env.BASE_URL}pdfjs/`;
const CMAP_URL = `${dataBase}cmaps/`;
const STANDARD_FONT_DATA_URL = `${dataBase}standard_fonts/`;

/** Points the library at its worker; called once when the script loads. */
export function setPdfWorker(): void {
  GlobalWorkerOptions.workerSrc = pdfWorkerUrl;
}

/** Loads a document from its bytes. The library takes the buffer over: read nothing from it after. */
export async function loadPdf(bytes: Uint8Array): Promise<PdfDocument> {
  return getDocument({
    data: bytes,
    cMapUrl: CMAP_URL,
    cMapPacked: true,
    standardFontDataUrl: STANDARD_FONT_DATA_URL,
    // The page's Content-Security-Policy forbids eval; pdf.js then interprets what it would compile.
    isEvalSupported: false,
  }).promise;
}
