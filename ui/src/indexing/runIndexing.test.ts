import { describe, expect, it } from "vitest";
import { createAppStore } from "../store/store";
import { closeIndexing, needsModelDownload, restoreQuestionOnFailure } from "./runIndexing";

describe("closeIndexing", () => {
  it.each([
    ["extracting", "idle"],
    ["indexing", "idle"],
    ["idle", "idle"],
    ["ready", "ready"],
  ] as const)("from %s leaves the status at %s and the dialog closed", (from, to) => {
    const store = createAppStore();
    store.setState({ indexState: from, indexProgress: { done: 1, total: 3 }, indexError: "x", activeModal: "indexing", pendingQuestion: "Q" });
    closeIndexing(store);
    expect(store.getState()).toMatchObject({ indexState: to, indexProgress: null, indexError: null, activeModal: "none", pendingQuestion: "Q" });
  });
});

describe("restoreQuestionOnFailure", () => {
  it("gives the held question back once when a run fails, and nothing when none is held", () => {
    const store = createAppStore();
    const restored: string[] = [];
    const stop = restoreQuestionOnFailure(store, (q) => restored.push(q));
    store.getState().setPendingQuestion("What is it?");
    store.getState().setIndexError("Model 'm' is not downloaded — open Settings to download it");
    expect(restored).toEqual(["What is it?"]);
    expect(store.getState().pendingQuestion).toBeNull();
    store.getState().setIndexError(null);
    store.getState().setIndexError("again");
    expect(restored).toEqual(["What is it?"]);
    stop();
  });
});

describe("needsModelDownload", () => {
  it.each([
    ["Model 'nomic-embed-text-v1.5' is not downloaded — open Settings to download it", true],
    ["network error: error sending request for url (http://e/embeddings)", false],
    ["Unknown embedding model: nope", false],
  ])("%s", (text, expected) => {
    expect(needsModelDownload(text)).toBe(expected);
  });
});
