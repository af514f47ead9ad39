// The shape of the UI's one state store: the open document, the viewer, the index, the chat
// transcript, the modal on screen and a mirror of the assistant's configuration.
import type { PdfDocument, OutlineEntry } from "../pdf/types";
import type { ChatSource, IndexProgress, Quad } from "../records/records";

export type FitMode = "width" | "page" | null;
export type IndexState = "idle" | "extracting" | "indexing" | "ready";
export type ActiveModal = "none" | "setup" | "indexConfirm" | "indexing";

export interface TranscriptMessage {
  role: "user" | "assistant";
  content: string;
  /** Set on an assistant message once its answer is complete: cited numbers, ascending, distinct. */
  citations?: number[];
  sources?: ChatSource[];
}

export interface PageHighlight {
  page: number;
  quads: Quad[];
}

export interface AppState {
  pdfDoc: PdfDocument | null;
  fileName: string;
  totalPages: number;
  currentPage: number;
  scale: number;
  fitMode: FitMode;
  outline: OutlineEntry[];
  selection: string;
  selectionQuads: Quad[];
  outlineOpen: boolean;
  fileHash: string | null;
  indexState: IndexState;
  indexProgress: IndexProgress | null;
  /** Why the last indexing run failed, shown by the indexing dialog; null while none did. */
  indexError: string | null;
  messages: TranscriptMessage[];
  streaming: boolean;
  activeHighlight: PageHighlight | null;
  pendingQuestion: string | null;
  activeModal: ActiveModal;
  configured: boolean;
  baseUrl: string;
  chatModel: string;
  embeddingModel: string;
  persona: string;
}

export interface ConfigFields {
  baseUrl: string;
  chatModel: string;
  embeddingModel: string;
  persona: string;
}

export interface AppActions {
  setPdfDoc(doc: PdfDocument, fileName: string, fileHash: string): void;
  setCurrentPage(page: number): void;
  nextPage(): void;
  prevPage(): void;
  setScale(scale: number): void;
  setFitMode(mode: FitMode): void;
  setOutline(outline: OutlineEntry[]): void;
  toggleOutline(): void;
  setSelection(text: string, quads?: Quad[]): void;
  setIndexState(state: IndexState): void;
  setIndexProgress(progress: IndexProgress | null): void;
  setIndexError(error: string | null): void;
  addMessage(message: TranscriptMessage): void;
  appendToken(text: string): void;
  setStreaming(streaming: boolean): void;
  setActiveHighlight(highlight: PageHighlight): void;
  clearHighlight(): void;
  setPendingQuestion(question: string | null): void;
  setActiveModal(modal: ActiveModal): void;
  setConfigured(configured: boolean): void;
  setConfig(config: Partial<ConfigFields>): void;
}

export type AppStore = AppState & AppActions;
