// The records that cross the boundary to the back end, in the JSON forms it reads and writes.

/** A rectangle on a page in the page's PDF user space (y grows upwards); (x0, y0) is the corner
 *  with the smaller coordinates. */
export interface Quad {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** One line of page text: `text` ends in a line feed, `quads` holds the line's box. */
export interface TextSpan {
  text: string;
  quads: Quad[];
}

/** The extracted text of one page, 1-based `page`. */
export interface PageExtraction {
  page: number;
  spans: TextSpan[];
  hasText: boolean;
}

export type ChatRole = "system" | "user" | "assistant";

export interface ChatMessage {
  role: ChatRole;
  content: string;
}

/** One numbered excerpt of an answer; `idx` is the number the answer cites in square brackets. */
export interface ChatSource {
  idx: number;
  chunk_id: string;
  page: number;
  snippet: string;
  quads: Quad[];
}

/** One message on the channel of an `ask` call. */
export type ChatEvent =
  | { kind: "sources"; data?: ChatSource[] }
  | { kind: "token"; data: string }
  | { kind: "done" }
  | { kind: "error"; data: string };

/** Progress of `index_document_cmd`: the steps of indexing out of `total`. */
export interface IndexProgress {
  done: number;
  total: number;
}

export interface Settings {
  chatBaseUrl: string;
  chatModel: string;
  embedBackend: string;
  embedModel: string;
  embedBaseUrl: string | null;
  embedModelRemote: string | null;
  topK: number;
  persona: string;
  configured: boolean;
  logLevel: string;
}

/** Which API key: the chat endpoint's or the remote embedding endpoint's. */
export type KeySlot = "chat" | "embed";

/** The outcome of each probe of `test_connection`; a text is null when its probe succeeded. */
export interface ConnectionTestResult {
  chatOk: boolean;
  chatErr: string | null;
  embedOk: boolean;
  embedErr: string | null;
}

/** One file of a local model's folder; `size` is its length on disk (0 when absent). */
export interface ModelFileStatus {
  name: string;
  present: boolean;
  size: number;
}

/** A local model's files on disk; `totalBytes` is the catalogue's sum of the five file sizes. */
export interface ModelStatus {
  id: string;
  downloaded: boolean;
  files: ModelFileStatus[];
  presentBytes: number;
  totalBytes: number;
}

/** One entry of the embedding-model catalogue with its status. */
export interface EmbeddingModelInfo {
  id: string;
  displayName: string;
  dimensions: number;
  status: ModelStatus;
}

/** Progress of `download_model_cmd`: bytes counted so far, the model's total, the current file. */
export interface DownloadProgress {
  doneBytes: number;
  totalBytes: number;
  file: string;
}
