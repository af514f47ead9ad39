import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarkdownMessage } from "../components/MarkdownMessage/MarkdownMessage";
import { Channel } from "../platform";
import type { PdfDocument } from "../pdf/types";
import type { ChatEvent } from "../records/records";
import type { TranscriptMessage } from "../store/state";
import { createAppStore, type AppStoreApi } from "../store/store";
import {
  askQuestion,
  buildAskArgs,
  chatEventHandler,
  documentCheck,
  resumePendingQuestion,
  selectionQuestion,
  TOKEN_FLUSH_MS,
} from "./ask";

let store: AppStoreApi;
const openDocument = (name: string) =>
  store.getState().setPdfDoc({ numPages: 20 } as unknown as PdfDocument, name, "f".repeat(64));
beforeEach(() => {
  store = createAppStore();
  openDocument("a.pdf");
});

const transcript = (n: number): TranscriptMessage[] =>
  Array.from({ length: n }, (_, i) => ({
    role: i % 2 ? "assistant" : "user",
    content: `m${i}`,
    ...(i % 2 ? { citations: [1], sources: [] } : {}),
  }));

describe("buildAskArgs", () => {
  it.each([
    [0, 0, []],
    [6, 6, ["m0", "m1", "m2", "m3", "m4", "m5"]],
    [8, 8, ["m2", "m3", "m4", "m5", "m6", "m7"]],
  ])("with %i earlier messages sends messageCount %i and the last six", (n, count, contents) => {
    store.setState({ messages: transcript(n) });
    const args = buildAskArgs(store.getState(), "Q", new Channel());
    expect(args.messageCount).toBe(count);
    expect(args.history.map((m) => m.content)).toEqual(contents);
    for (const m of args.history) expect(Object.keys(m)).toEqual(["role", "content"]);
  });

  it("sends an empty selection as none and the rest from the store", () => {
    store.setState({ currentPage: 4, persona: "Summarize" });
    const channel = new Channel<ChatEvent>();
    expect(buildAskArgs(store.getState(), "Why?", channel)).toEqual({
      fileHash: "f".repeat(64),
      question: "Why?",
      currentPage: 4,
      selectionText: null,
      selectionQuads: [],
      channel,
      messageCount: 0,
      history: [],
      persona: "Summarize",
    });
    store.getState().setSelection("picked");
    expect(buildAskArgs(store.getState(), "Why?", channel).selectionText).toBe("picked");
  });
});

describe("chatEventHandler", () => {
  const source = (idx: number, page: number) => ({ idx, chunk_id: `page:${page}:0`, page, snippet: "", quads: [] });

  it("streams tokens into one answer and attaches citations and sources at done", () => {
    store.setState({ messages: [{ role: "user", content: "Q" }], streaming: true });
    const { handle } = chatEventHandler(store, documentCheck(store));
    handle({ kind: "sources", data: [source(1, 3), source(2, 5)] });
    handle({ kind: "token", data: "See [2] and " });
    handle({ kind: "token", data: "[1], again [2]." });
    expect(store.getState().streaming).toBe(true);
    handle({ kind: "done" });
    expect(store.getState().streaming).toBe(false);
    expect(store.getState().messages[1]).toEqual({
      role: "assistant",
      content: "See [2] and [1], again [2].",
      citations: [1, 2],
      sources: [source(1, 3), source(2, 5)],
    });
  });

  it("appends a stream error to the answer on a line of its own; the done after it still attaches citations", () => {
    store.setState({ messages: [{ role: "user", content: "Q" }], streaming: true });
    const { handle } = chatEventHandler(store, documentCheck(store));
    handle({ kind: "sources" });
    handle({ kind: "token", data: "Partly [1]" });
    handle({ kind: "error", data: "network error: reset" });
    expect(store.getState().streaming).toBe(false);
    handle({ kind: "done" });
    const answer = store.getState().messages[1];
    expect(answer).toEqual({
      role: "assistant",
      content: "Partly [1]\n\n[Error: network error: reset]",
      citations: [1],
      sources: [],
    });
    // As the panel renders it: the error is a paragraph of its own, not the answer's line run on.
    expect(renderToStaticMarkup(createElement(MarkdownMessage, { content: answer.content }))).toBe(
      '<div class="ai-markdown"><p>Partly [1]</p>\n<p>[Error: network error: reset]</p></div>',
    );
  });

  it("shows the tokens that arrive within a flush together, and before the event after them", () => {
    vi.useFakeTimers();
    try {
      store.setState({ messages: [{ role: "user", content: "Q" }], streaming: true });
      const updates: number[] = [];
      const unsubscribe = store.subscribe((now, before) => {
        if (now.messages !== before.messages) updates.push(now.messages.length);
      });
      const { handle, flush } = chatEventHandler(store, documentCheck(store));
      for (const data of ["One", " two", " three."]) handle({ kind: "token", data });
      expect(store.getState().messages).toHaveLength(1);
      vi.advanceTimersByTime(TOKEN_FLUSH_MS);
      expect(store.getState().messages[1]).toEqual({ role: "assistant", content: "One two three." });
      handle({ kind: "token", data: " Four" });
      handle({ kind: "error", data: "reset" });
      expect(store.getState().messages[1].content).toBe("One two three. Four\n\n[Error: reset]");
      handle({ kind: "token", data: " late" });
      flush();
      expect(store.getState().messages[1].content).toBe("One two three. Four\n\n[Error: reset] late");
      expect(updates).toEqual([2, 2, 2, 2]);
      unsubscribe();
    } finally {
      vi.useRealTimers();
    }
  });

  it("drops every event once another document is open, even the same file opened again", () => {
    store.setState({ messages: [{ role: "user", content: "Q" }], streaming: true });
    const { handle } = chatEventHandler(store, documentCheck(store));
    handle({ kind: "token", data: "Old " });
    openDocument("a.pdf");
    // The new document's own question is streaming when the old answer goes on.
    store.setState({ messages: [{ role: "user", content: "New Q" }], streaming: true });
    const events: ChatEvent[] = [
      { kind: "sources", data: [source(1, 19)] },
      { kind: "token", data: "answer [1]" },
      { kind: "error", data: "late" },
      { kind: "done" },
    ];
    for (const event of events) handle(event);
    expect(store.getState()).toMatchObject({ messages: [{ role: "user", content: "New Q" }], streaming: true });
  });
});

describe("askQuestion holds the question back", () => {
  it.each([
    ["while the assistant is not set up", false, "ready", "setup"],
    ["while the document is not indexed", true, "idle", "indexConfirm"],
  ] as const)("%s", async (_name, configured, indexState, modal) => {
    store.setState({ configured, indexState });
    await askQuestion(store, "What is it?");
    expect(store.getState()).toMatchObject({ pendingQuestion: "What is it?", activeModal: modal, messages: [], streaming: false });
  });
});

describe("selectionQuestion", () => {
  it.each([
    ["", null],
    ["x".repeat(200), `Explain this: "${"x".repeat(200)}"`],
    ["y".repeat(250), `Explain this: "${"y".repeat(200)}..."`],
  ])("quotes a selection of %#", (selection, expected) => {
    expect(selectionQuestion(selection)).toBe(expected);
  });
});

describe("resumePendingQuestion", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends the held question 50 ms after the index becomes ready, once, through the newest sender", () => {
    const sent: string[] = [];
    let sender = (q: string) => sent.push(`old:${q}`);
    const stop = resumePendingQuestion(store, () => sender);
    const s = store.getState();
    s.setPendingQuestion("Q1");
    s.setIndexState("extracting");
    s.setIndexState("indexing");
    s.setIndexState("ready");
    expect(store.getState().pendingQuestion).toBeNull();
    sender = (q) => sent.push(`new:${q}`);
    vi.advanceTimersByTime(49);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(["new:Q1"]);
    s.setIndexState("ready");
    vi.advanceTimersByTime(100);
    expect(sent).toEqual(["new:Q1"]);
    stop();
  });

  it("does nothing without a held question, or when the state was ready already", () => {
    const sent: string[] = [];
    const stop = resumePendingQuestion(store, () => (q) => sent.push(q));
    store.getState().setIndexState("ready");
    store.getState().setPendingQuestion("Q");
    store.getState().setIndexState("ready");
    vi.advanceTimersByTime(100);
    expect(sent).toEqual([]);
    expect(store.getState().pendingQuestion).toBe("Q");
    stop();
  });

  it("does not send a held question into a document opened during the delay", () => {
    const sent: string[] = [];
    const stop = resumePendingQuestion(store, () => (q) => sent.push(q));
    store.getState().setPendingQuestion("Q");
    store.getState().setIndexState("ready");
    openDocument("b.pdf");
    store.getState().setIndexState("ready");
    vi.advanceTimersByTime(100);
    expect(sent).toEqual([]);
    stop();
  });
});
