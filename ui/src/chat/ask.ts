// Asking about the open document: holding a question back until the assistant is set up and the
// document indexed, sending it with `ask` and the recent history, and folding the streamed
// `ChatEvent`s into the transcript.
import { Channel, errorText, invoke } from "../platform";
import type { ChatEvent, ChatMessage, ChatSource, Quad } from "../records/records";
import type { AppStoreApi } from "../store/store";
import type { AppState } from "../store/state";
import { parseCitations } from "./citations";

/** Most earlier messages sent with a question. */
export const HISTORY_LIMIT = 6;
/** Between the index becoming ready and the sending of the held-back question. */
export const RESEND_DELAY_MS = 50;
/** Longest part of a selection quoted by "Ask about this selection". */
const SELECTION_QUOTE_LENGTH = 200;

export interface AskArgs {
  fileHash: string | null;
  question: string;
  currentPage: number;
  selectionText: string | null;
  selectionQuads: Quad[];
  channel: Channel<ChatEvent>;
  messageCount: number;
  history: ChatMessage[];
  persona: string;
  [key: string]: unknown;
}

/** The arguments of `ask`, taken from the state before the question joins the transcript. */
export function buildAskArgs(state: AppState, question: string, channel: Channel<ChatEvent>): AskArgs {
  return {
    fileHash: state.fileHash,
    question,
    currentPage: state.currentPage,
    selectionText: state.selection === "" ? null : state.selection,
    selectionQuads: state.selectionQuads,
    channel,
    messageCount: state.messages.length,
    history: state.messages.slice(-HISTORY_LIMIT).map(({ role, content }) => ({ role, content })),
    persona: state.persona,
  };
}

// A blank line before it, so that Markdown starts it as a paragraph of its own instead of running it
// on into the answer's last line (a single line feed is only a soft break).
const errorLine = (text: string) => `\n\n[Error: ${text}]`;

/** A check that the store still shows the document open now. A question's answer belongs to the
 *  document it was asked about: once another one is opened, the answer has no transcript left. */
export function documentCheck(store: AppStoreApi): () => boolean {
  const doc = store.getState().pdfDoc;
  return () => store.getState().pdfDoc === doc;
}

/** Longest a streamed token waits to be shown. The tokens that arrive meanwhile join it, so that a
 *  fast stream renders the answer's Markdown about once a frame rather than once per token, which
 *  would fall behind the stream as the answer grows. */
export const TOKEN_FLUSH_MS = 16;

export interface ChatEventHandler {
  handle(event: ChatEvent): void;
  /** Shows the tokens still waiting, as when the call ends without a last event. */
  flush(): void;
}

/** The channel handler of one question: events arrive one at a time, in the order sent, and are
 *  dropped once `isCurrent` says the question's document has been replaced (the back end has no
 *  cancel, so a late answer keeps coming). Tokens join the answer at most TOKEN_FLUSH_MS later,
 *  and always before the event that follows them. */
export function chatEventHandler(store: AppStoreApi, isCurrent: () => boolean): ChatEventHandler {
  let sources: ChatSource[] = [];
  let pending: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const text = pending;
    pending = null;
    if (text !== null && isCurrent()) store.getState().appendToken(text);
  };
  const handle = (event: ChatEvent) => {
    if (event.kind !== "token") flush();
    if (!isCurrent()) return;
    const s = store.getState();
    switch (event.kind) {
      case "sources":
        sources = event.data ?? [];
        break;
      case "token":
        pending = (pending ?? "") + event.data;
        timer ??= setTimeout(flush, TOKEN_FLUSH_MS);
        break;
      case "done": {
        s.setStreaming(false);
        const messages = store.getState().messages;
        const last = messages[messages.length - 1];
        if (last?.role === "assistant") {
          const done = { ...last, citations: parseCitations(last.content), sources };
          store.setState({ messages: [...messages.slice(0, -1), done] });
        }
        break;
      }
      case "error":
        s.setStreaming(false);
        s.appendToken(errorLine(event.data));
        break;
    }
  };
  return { handle, flush };
}

/** Sends a question, or holds it back and opens the dialog that must come first. The caller
 *  has trimmed it and emptied the input. */
export async function askQuestion(store: AppStoreApi, question: string): Promise<void> {
  const s = store.getState();
  if (!s.configured) {
    s.setPendingQuestion(question);
    s.setActiveModal("setup");
    return;
  }
  if (s.indexState !== "ready") {
    s.setPendingQuestion(question);
    s.setActiveModal("indexConfirm");
    return;
  }
  const isCurrent = documentCheck(store);
  const events = chatEventHandler(store, isCurrent);
  const channel = new Channel<ChatEvent>(events.handle);
  const args = buildAskArgs(s, question, channel);
  s.addMessage({ role: "user", content: question });
  s.setStreaming(true);
  try {
    await invoke("ask", args);
  } catch (e) {
    events.flush();
    if (!isCurrent()) return;
    store.getState().setStreaming(false);
    store.getState().appendToken(errorLine(errorText(e)));
  }
}

/** The question "Ask about this selection" sends, or null for an empty selection. */
export function selectionQuestion(selection: string): string | null {
  if (selection === "") return null;
  const quoted = selection.slice(0, SELECTION_QUOTE_LENGTH);
  const more = selection.length > SELECTION_QUOTE_LENGTH ? "..." : "";
  return `Explain this: "${quoted}${more}"`;
}

/** Sends the held-back question, through `send` as it is at that moment, 50 ms after each
 *  change of the index state into "ready", unless another document has been opened meanwhile.
 *  Returns the unsubscribe function. */
export function resumePendingQuestion(store: AppStoreApi, send: () => (question: string) => void): () => void {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const unsubscribe = store.subscribe((now, before) => {
    if (now.indexState !== "ready" || before.indexState === "ready" || now.pendingQuestion === null) return;
    const question = now.pendingQuestion;
    now.setPendingQuestion(null);
    const isCurrent = documentCheck(store);
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (isCurrent()) send()(question);
    }, RESEND_DELAY_MS);
    timers.add(timer);
  });
  return () => {
    unsubscribe();
    for (const timer of timers) clearTimeout(timer);
  };
}
