// The road of a question in the real browser: held back for indexing, indexed on consent with
// progress, sent, streamed from the fake endpoint and rendered as Markdown with page chips; chips
// move to the cited page and flash its lines; re-indexing; a new document starts a new transcript.
import { expect, test } from "@playwright/test";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { CallWatch } from "../support/calls";
import { answerDone, ask, assistantBubbles, chip, indexNow, lastAnswer, statusLine } from "../support/chat";
import { configureAssistant, pdfPath } from "../support/processes.mjs";
import { offsetFromColumnTop, openPdf, openReader, pageLabel, pageView, snapshot, useReader } from "../support/reader";

const session = useReader({ assistant: { chatModel: "echo" } });

const DEFAULT_ANSWER = "The document explains this on its first page [1].";
const REINDEX_TEXT =
  "Reindex this document?\n\nThis will delete the existing index and rebuild it with the current embedding model. This is useful if you changed the embedding model in Settings.";

const sha256Of = (name: string) => createHash("sha256").update(readFileSync(pdfPath(name))).digest("hex");

test("a first question waits for indexing, then is sent; the answer renders as Markdown with page chips", async ({ page }) => {
  const watch = await CallWatch.attach(page);
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await expect(statusLine(page)).toContainText("Not indexed — first ask will index this document");

  // The indexing call is held at the browser until the dialog has been seen; its answer is kept.
  const release = watch.hold("index_document_cmd");
  const indexRequest = watch.next("index_document_cmd");
  const askRequest = watch.next("ask");

  const question = "What is the **Second Topic** about?";
  await ask(page, question);
  await expect(page.getByRole("dialog", { name: "Index for AI" })).toBeVisible();
  await expect(page.locator(".chat-label"), "the question is held back").toHaveCount(0);
  await snapshot(page, "index-confirm");
  await page.getByRole("button", { name: "Index now" }).click();
  const indexing = page.getByRole("dialog", { name: "Indexing..." });
  await expect(indexing).toContainText("0 / 1 pages");
  await expect(statusLine(page)).toContainText("Indexing...");
  await snapshot(page, "indexing");
  release();
  await expect(indexing).toHaveCount(0, { timeout: 20_000 });

  // What the page extracted and sent, and the progress it was told.
  const fileHash = sha256Of("nested_outline.pdf");
  const indexCall = await indexRequest;
  const sent = indexCall.args as { fileHash: string; pages: { page: number; hasText: boolean; spans: { text: string; quads: { x0: number; x1: number; y0: number; y1: number }[] }[] }[] };
  expect(sent.fileHash).toBe(fileHash);
  expect(sent.pages.map((p: { page: number }) => p.page)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
  const page6 = sent.pages[5];
  expect(page6.hasText).toBe(true);
  expect(page6.spans.map((s: { text: string }) => s.text)).toEqual(["Second Topic\n", "Content for Second Topic\n"]);
  for (const span of page6.spans) {
    const [q] = span.quads;
    expect(span.quads).toHaveLength(1);
    expect(q.x1).toBeGreaterThan(q.x0);
    expect(q.y1).toBeGreaterThan(q.y0);
  }
  await indexCall.answered;
  expect(indexCall.messages).toEqual([1, 2, 8, 9].map((done) => ({ done, total: 9 })));
  expect(indexCall.last).toEqual({ ok: null });

  // The held-back question goes out as the first of the conversation.
  const asked = (await askRequest).args;
  expect(asked).toMatchObject({
    fileHash,
    question,
    currentPage: 1,
    selectionText: null,
    selectionQuads: [],
    messageCount: 0,
    history: [],
    persona: "Explain simply",
  });
  await answerDone(page);
  await expect(page.locator(".chat-bubble.user")).toHaveText(question);
  await expect(statusLine(page)).toContainText("Ready to answer");

  // The echo is the prompt's user message: the question's Markdown, and every excerpt as
  // "[n] (p.N) text", so each chip must name the page the prompt gave its number.
  await expect(lastAnswer(page).locator("strong")).toHaveText("Second Topic");
  const echoed = (await lastAnswer(page).innerText()).matchAll(/\[(\d+)\] \(p\.(\d+)\)/g);
  const expectedChips = [...echoed].sort((a, b) => Number(a[1]) - Number(b[1])).map((m) => `p.${m[2]}`);
  expect(expectedChips.slice(0, 1), "the current page's excerpt comes first").toEqual(["p.1"]);
  expect(expectedChips, "retrieval finds the page the question names").toContain("p.6");
  await expect(page.locator(".chat-chip")).toHaveText(expectedChips);
  await snapshot(page, "answer-markdown-chips");
});

test("the answer streams in; its chip moves to the cited page and flashes the cited lines for 3 s", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, "slow-150");
  // Indexed by an earlier test: this one indexes it afresh.
  await session.reader.call("delete_document", { fileHash: sha256Of("nested_outline.pdf") });
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  const entry = (title: string) => page.locator(".outline-entry", { hasText: title });
  await entry("1. Introduction").click();
  await entry("1.1 Background").click();
  await expect(pageLabel(page)).toHaveText("2 / 9");

  // Every text the answer bubble shows on the way, recorded in the page.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { seen: string[] }).seen = seen;
    new MutationObserver(() => {
      const text = document.querySelector(".chat-bubble.assistant")?.textContent;
      if (text && text !== seen[seen.length - 1]) seen.push(text);
    }).observe(document.querySelector(".chat-transcript")!, { subtree: true, childList: true, characterData: true });
  });
  await ask(page, "Content for Background?");
  await indexNow(page);
  await expect(page.getByText("Thinking...")).toBeVisible();
  await expect(page.getByPlaceholder("Ask anything...")).toBeDisabled();
  await snapshot(page, "answer-streaming");
  await answerDone(page);
  await expect(lastAnswer(page)).toHaveText(DEFAULT_ANSWER);
  const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen);
  expect(seen.length, `texts seen: ${JSON.stringify(seen)}`).toBeGreaterThan(3);
  for (const text of seen) expect(DEFAULT_ANSWER.startsWith(text), text).toBe(true);

  // The current page's excerpt is [1]: the chip names page 2, whose one chunk has two lines.
  await expect(page.locator(".chat-chip")).toHaveText(["p.2"]);
  const lines = 2;

  await page.getByRole("button", { name: "‹" }).click();
  await expect.poll(() => offsetFromColumnTop(page, 1)).toBeCloseTo(0, 0);
  const boxes = pageView(page, 2).locator(".page-highlight");
  await chip(page, "p.2").click();
  const clicked = Date.now();
  await expect(pageLabel(page)).toHaveText("2 / 9");
  await expect.poll(() => offsetFromColumnTop(page, 2)).toBeCloseTo(0, 0);
  await expect(boxes).toHaveCount(lines);
  await snapshot(page, "citation-flash");

  // A second click restarts the flash: the boxes outlive the first click's 3 s.
  await page.waitForTimeout(Math.max(0, clicked + 2000 - Date.now()));
  await chip(page, "p.2").click();
  const reclicked = Date.now();
  await page.waitForTimeout(Math.max(0, clicked + 3600 - Date.now()));
  await expect(boxes).toHaveCount(lines);
  await expect(boxes).toHaveCount(0, { timeout: 4000 });
  expect(Date.now() - reclicked).toBeGreaterThan(2500);
});

test("Reindex asks first, then deletes and indexes again; another document starts a new transcript", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, "gpt-4o-mini");
  // Indexed by an earlier test: this one indexes it afresh.
  await session.reader.call("delete_document", { fileHash: sha256Of("nested_outline.pdf") });
  const watch = await CallWatch.attach(page);
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  // A question without words of the document is answered from general knowledge, with the note.
  await ask(page, "Why is the sky blue?");
  await indexNow(page);
  await answerDone(page);
  await expect(assistantBubbles(page)).toHaveCount(1);
  await expect(lastAnswer(page).locator("blockquote em")).toHaveText(
    "The document didn't contain a strong answer here, so this draws mainly on general knowledge.",
  );
  await expect(lastAnswer(page).locator("p").last()).toHaveText(DEFAULT_ANSWER);

  const reindex = page.getByRole("button", { name: "Reindex" });
  const cases: [boolean, string[]][] = [
    [false, []],
    [true, ["delete_document", "is_audit_enabled", "index_document_cmd"]],
  ];
  for (const [accept, expected] of cases) {
    const from = watch.calls.length;
    let asked = { type: "", message: "" };
    page.once("dialog", (dialog) => {
      asked = { type: dialog.type(), message: dialog.message() };
      void (accept ? dialog.accept() : dialog.dismiss());
    });
    await reindex.click();
    expect(asked).toEqual({ type: "confirm", message: REINDEX_TEXT });
    // The indexing call goes out in the state "indexing"; "Ready" after it means it completed.
    if (accept) await expect.poll(() => watch.commandsSince(from)).toContain("index_document_cmd");
    await expect(page.getByRole("dialog")).toHaveCount(0, { timeout: 20_000 });
    await expect(statusLine(page)).toContainText("Ready to answer");
    expect(watch.commandsSince(from).filter((c) => c !== "is_indexed")).toEqual(expected);
  }
  const embedId = `remote:${session.fake!.url}/text-embedding-3-small`;
  expect(await session.reader.call("is_indexed", { fileHash: sha256Of("nested_outline.pdf"), embedId })).toBe(true);

  await openPdf(page, "rotation.pdf", 2);
  await expect(page.locator(".chat-label")).toHaveCount(0);
  await expect(statusLine(page)).toContainText("Not indexed — first ask will index this document");
});

test("failures of the answer show in the transcript, and the next question carries the history", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, "status-401");
  // Indexed by an earlier test: this one indexes it afresh.
  await session.reader.call("delete_document", { fileHash: sha256Of("nested_outline.pdf") });
  const watch = await CallWatch.attach(page);
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);

  // The chat request fails before anything streams: the call fails and its text is the answer.
  await ask(page, "Content for Introduction?");
  await indexNow(page);
  await answerDone(page);
  await expect(lastAnswer(page)).toHaveText("[Error: authentication failed — check your API key in Settings]");
  await expect(page.locator(".chat-chip")).toHaveCount(0);

  // The stream breaks after three pieces: what came stays, the error follows it.
  await configureAssistant(session.reader, session.fake!, "break-3");
  const askRequest = watch.next("ask");
  await ask(page, "Content for Background?");
  await answerDone(page);
  await expect(assistantBubbles(page)).toHaveCount(2);
  await expect(lastAnswer(page)).toContainText(/^The document explains\s*\[Error: network error: .+\]$/);
  // The error is a paragraph of its own, not run on into the answer's last line.
  await expect(lastAnswer(page).locator("p").last()).toHaveText(/^\[Error: network error: .+\]$/);
  await expect(page.getByPlaceholder("Ask anything...")).toBeEnabled();
  expect((await askRequest).args).toMatchObject({
    messageCount: 2,
    history: [
      { role: "user", content: "Content for Introduction?" },
      { role: "assistant", content: "\n\n[Error: authentication failed — check your API key in Settings]" },
    ],
  });
  await snapshot(page, "answer-errors");
});
