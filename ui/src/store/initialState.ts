import type { AppState } from "./state";

export const DEFAULT_CHAT_BASE_URL = "https://api.openai.com/v1";

/** A fresh copy of the state the interface starts with. */
export function initialState(): AppState {
  return {
    pdfDoc: null,
    fileName: "",
    totalPages: 0,
    currentPage: 1,
    scale: 1.5,
    fitMode: null,
    outline: [],
    selection: "",
    selectionQuads: [],
    outlineOpen: true,
    fileHash: null,
    indexState: "idle",
    indexProgress: null,
    indexError: null,
    messages: [],
    streaming: false,
    activeHighlight: null,
    pendingQuestion: null,
    activeModal: "none",
    configured: false,
    baseUrl: DEFAULT_CHAT_BASE_URL,
    chatModel: "gpt-4o-mini",
    embeddingModel: "bge-small-en-v1.5",
    persona: "Explain simply",
  };
}
