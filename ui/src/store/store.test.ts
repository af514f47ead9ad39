import { beforeEach, describe, expect, it } from "vitest";
import type { PdfDocument } from "../pdf/types";
import { createAppStore, type AppStoreApi } from "./store";

const doc = (numPages: number) => ({ numPages }) as unknown as PdfDocument;
let store: AppStoreApi;
const s = () => store.getState();

beforeEach(() => {
  store = createAppStore();
});

describe("page navigation", () => {
  it.each([
    [0, 1],
    [-3, 1],
    [5, 5],
    [12, 10],
  ])("setCurrentPage(%i) on a 10-page document lands on %i", (page, expected) => {
    s().setPdfDoc(doc(10), "a.pdf", "h");
    s().setCurrentPage(page);
    expect(s().currentPage).toBe(expected);
  });

  it("lands on 1 with no document open", () => {
    s().setCurrentPage(4);
    expect(s().currentPage).toBe(1);
  });

  it("nextPage stops at the last page and prevPage at the first, without notifying", () => {
    s().setPdfDoc(doc(2), "a.pdf", "h");
    let changes = 0;
    store.subscribe(() => changes++);
    s().prevPage();
    s().nextPage();
    s().nextPage();
    expect(s().currentPage).toBe(2);
    expect(changes).toBe(1);
  });
});

describe("transcript", () => {
  it("appendToken starts an assistant message on an empty transcript or after a user message", () => {
    s().appendToken("A");
    s().appendToken("B");
    s().addMessage({ role: "user", content: "Q" });
    s().appendToken("C");
    s().appendToken("D");
    expect(s().messages).toEqual([
      { role: "assistant", content: "AB" },
      { role: "user", content: "Q" },
      { role: "assistant", content: "CD" },
    ]);
  });

  it("changes the transcript as a new list, leaving earlier lists untouched", () => {
    s().addMessage({ role: "user", content: "Q" });
    const before = s().messages;
    s().appendToken("x");
    expect(before).toEqual([{ role: "user", content: "Q" }]);
    expect(s().messages).not.toBe(before);
  });
});

describe("setPdfDoc", () => {
  it("resets what belongs to the previous document and keeps the reader's own settings", () => {
    s().setPdfDoc(doc(3), "first.pdf", "h1");
    s().setOutline([{ title: "One", dest: null, items: [] }]);
    s().setScale(2);
    s().setFitMode("width");
    s().toggleOutline();
    s().setActiveModal("indexConfirm");
    s().setConfig({ persona: "Summarize" });
    s().setCurrentPage(3);
    s().setSelection("text");
    s().setIndexState("ready");
    s().setIndexProgress({ done: 1, total: 3 });
    s().addMessage({ role: "user", content: "Q" });
    s().setStreaming(true);
    s().setActiveHighlight({ page: 2, quads: [] });
    s().setPendingQuestion("later");

    s().setPdfDoc(doc(7), "second.pdf", "h2");

    expect(s()).toMatchObject({
      fileName: "second.pdf",
      fileHash: "h2",
      totalPages: 7,
      currentPage: 1,
      selection: "",
      selectionQuads: [],
      indexState: "idle",
      indexProgress: null,
      messages: [],
      streaming: false,
      activeHighlight: null,
      pendingQuestion: null,
      outline: [{ title: "One", dest: null, items: [] }],
      scale: 2,
      fitMode: "width",
      outlineOpen: false,
      activeModal: "indexConfirm",
      persona: "Summarize",
    });
  });
});

describe("zoom and configuration", () => {
  it("setScale switches the fit off; setFitMode keeps the scale", () => {
    s().setFitMode("page");
    s().setScale(0.8);
    expect([s().scale, s().fitMode]).toEqual([0.8, null]);
    s().setFitMode("width");
    expect([s().scale, s().fitMode]).toEqual([0.8, "width"]);
  });

  it("setConfig merges only the given fields", () => {
    s().setConfig({ chatModel: "m" });
    expect(s()).toMatchObject({ chatModel: "m", persona: "Explain simply", embeddingModel: "bge-small-en-v1.5" });
  });
});

it("a subscriber sees each change with the state before it", () => {
  const seen: string[] = [];
  store.subscribe((now, before) => {
    if (now.indexState !== before.indexState) seen.push(`${before.indexState}->${now.indexState}`);
  });
  s().setIndexState("indexing");
  s().setIndexState("ready");
  s().setIndexProgress(null);
  s().setIndexState("ready");
  expect(seen).toEqual(["idle->indexing", "indexing->ready"]);
});
