// The PDF library's types as the rest of the interface names them. Only this folder imports the
// library itself.
import type { PageViewport, PDFDocumentProxy, PDFPageProxy } from "pdfjs-dist";

export type PdfDocument = PDFDocumentProxy;
export type PdfPage = PDFPageProxy;
export type PdfViewport = PageViewport;

/** A destination: a name, an explicit destination array, or none. */
export type OutlineDest = string | unknown[] | null;

/** An outline entry as the library gives it. */
export interface OutlineEntry {
  title: string;
  dest: OutlineDest;
  items: OutlineEntry[];
}

/** The fields of a text-content item that extraction reads; marked-content markers have no `str`. */
export interface TextItemLike {
  str?: string;
  transform?: number[];
  width?: number;
  height?: number;
}
