// An answer while it streams and after: it stays with the document it was asked about, the
// transcript follows it only while the reader is at the end, what the answer's Markdown holds
// (links, images) can neither navigate the page nor make it fetch anything, and its footnote
// references scroll the transcript to their notes.
import { expect, test, type Page } from "@playwright/test";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { answerDone, ask, assistantBubbles, indexNow, lastAnswer, questionInput } from "../support/chat";
import { configureAssistant } from "../support/processes.mjs";
import { openPdf, openReader, pageLabel, useReader } from "../support/reader";

// Each test opens documents of its own, so that each first question asks for indexing.
const session = useReader({ endpoint: true });

const DEFAULT_ANSWER = "The document explains this on its first page [1].";
/** The fake's pause after every event of an answer: long enough to act while it streams. */
const PACED = "slow-400";

/** Records in the page every text an answer bubble shows from now on. */
async function recordAnswerTexts(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { seen: string[] }).seen = seen;
    new MutationObserver(() => {
      for (const bubble of document.querySelectorAll(".chat-bubble.assistant")) {
        const text = bubble.textContent ?? "";
        if (!seen.includes(text)) seen.push(text);
      }
    }).observe(document.querySelector(".chat-transcript")!, { subtree: true, childList: true, characterData: true });
  });
}
const answerTexts = (page: Page) => page.evaluate(() => (window as unknown as { seen: string[] }).seen);

const transcriptScroll = (page: Page) =>
  page.locator(".chat-transcript").evaluate((el) => ({
    top: el.scrollTop,
    fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
  }));

/** Watches the main frame from now on; the function returned checks, after time enough for a
 *  navigation to land, that none did: the address is the same and the document still shows `label`. */
function stayingPut(page: Page): (label: string, what: string) => Promise<void> {
  let navigations = 0;
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame()) navigations += 1;
  });
  const url = page.url();
  return async (label, what) => {
    // A navigation would start at once; give it time to land before checking that none did.
    await page.waitForTimeout(500);
    expect(navigations, what).toBe(0);
    expect(page.url(), what).toBe(url);
    await expect(pageLabel(page)).toHaveText(label);
  };
}

test("an answer still streaming when another document opens never reaches the new document", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, PACED);
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await ask(page, "Content for Introduction?");
  await indexNow(page);
  await expect(lastAnswer(page)).toContainText("The document");

  await openPdf(page, "rotation.pdf", 2);
  await recordAnswerTexts(page);
  await expect(page.locator(".chat-label")).toHaveCount(0);
  await expect(page.getByText("Thinking...")).toHaveCount(0);
  await expect(questionInput(page)).toBeEnabled();

  // The old answer goes on streaming at the back end while the new question's answer streams.
  await ask(page, "What does the rotated page say?");
  await indexNow(page);
  await expect(page.getByText("Thinking...")).toBeVisible();
  await answerDone(page);
  await expect(page.locator(".chat-label")).toHaveText(["You", "Quorel"]);
  // Whole, and grown only at its end: nothing of the old answer ran into it.
  await expect(lastAnswer(page)).toContainText(DEFAULT_ANSWER);
  const answer = (await lastAnswer(page).textContent())!;
  expect(answer.endsWith(DEFAULT_ANSWER), answer).toBe(true);
  const seen = await answerTexts(page);
  for (const text of seen) expect(answer.startsWith(text), `texts seen: ${JSON.stringify(seen)}`).toBe(true);
});

test("the transcript follows a streaming answer only while the reader is at its end", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, "echo");
  await openReader(page, session.reader);
  await openPdf(page, "vertical.pdf", 3);
  // A first answer taller than the transcript: the echo repeats the question's lines.
  const lines = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of a long question`).join("\n");
  await questionInput(page).fill(lines);
  await questionInput(page).press("Enter");
  await indexNow(page);
  await answerDone(page);
  await expect.poll(async () => (await transcriptScroll(page)).fromEnd).toBeLessThanOrEqual(4);

  await configureAssistant(session.reader, session.fake!, PACED);
  await ask(page, "And in short?");
  const answer = lastAnswer(page).filter({ hasText: "The document" });
  await expect(answer).toBeVisible();
  const grown = async (after: string) => {
    await expect.poll(async () => (await answer.textContent()) !== after).toBe(true);
    return (await answer.textContent())!;
  };

  // Scrolled up by the reader, the transcript stays where the reader put it as tokens arrive.
  await page.locator(".chat-transcript").hover();
  await page.mouse.wheel(0, -600);
  await expect.poll(async () => (await transcriptScroll(page)).fromEnd).toBeGreaterThan(300);
  const { top } = await transcriptScroll(page);
  let text = await grown((await answer.textContent())!);
  text = await grown(text);
  expect((await transcriptScroll(page)).top).toBe(top);

  // Back at the end, it follows again.
  await page.mouse.wheel(0, 5000);
  await expect.poll(async () => (await transcriptScroll(page)).fromEnd).toBeLessThanOrEqual(4);
  await grown(text);
  await expect.poll(async () => (await transcriptScroll(page)).fromEnd).toBeLessThanOrEqual(4);
  await answerDone(page);
});

test("links in an answer never navigate the page, and its remote images are never fetched", async ({ page }) => {
  let imageRequests = 0;
  const elsewhere = createServer((_request, response) => {
    imageRequests += 1;
    response.writeHead(200, { "Content-Type": "image/png" }).end();
  });
  await new Promise<void>((resolve) => elsewhere.listen(0, "127.0.0.1", resolve));
  const { port } = elsewhere.address() as AddressInfo;
  try {
    await configureAssistant(session.reader, session.fake!, "echo");
    await openReader(page, session.reader);
    await openPdf(page, "tracemonkey.pdf", 14);
    const stayedPut = stayingPut(page);
    await ask(
      page,
      `See [the notes](notes/page.html), [this one](javascript:history.back()) and ![a chart](http://127.0.0.1:${port}/leak.png?doc=TraceMonkey)`,
    );
    await indexNow(page);
    await answerDone(page);

    // The echo gives the question's Markdown back, links and image included.
    const link = (name: string) => lastAnswer(page).getByRole("link", { name, exact: true });
    await expect(link("the notes")).toHaveAttribute("href", "notes/page.html");
    await expect(link("this one")).toHaveAttribute("href", "");

    for (const name of ["the notes", "this one"]) {
      await link(name).click();
      await stayedPut("1 / 14", name);
      await expect(assistantBubbles(page)).toHaveCount(1);
    }
    await expect(lastAnswer(page).locator("img")).toHaveCount(0);
    await expect(lastAnswer(page)).toContainText("a chart");
    expect(imageRequests, "requests for the image").toBe(0);
  } finally {
    elsewhere.closeAllConnections();
    await new Promise((resolve) => elsewhere.close(resolve));
  }
});

test("a footnote reference in an answer brings its own answer's note into view; the page stays", async ({ page }) => {
  await configureAssistant(session.reader, session.fake!, "echo");
  await openReader(page, session.reader);
  await openPdf(page, "issue16538.pdf", 1);
  const stayedPut = stayingPut(page);
  // The echo gives each question back as its answer: a reference, then enough lines that its note,
  // drawn at the answer's end, is out of view from it. Both answers number their note 1.
  const filler = Array.from({ length: 30 }, (_, i) => `Line ${i + 1} between the reference and its note.`).join("\n\n");
  const question = (n: number) => `Claim ${n} needs a source.[^1]\n\n${filler}\n\n[^1]: The note of claim ${n}.`;
  await ask(page, question(1));
  await indexNow(page);
  await answerDone(page);
  await ask(page, question(2));
  await answerDone(page);
  await expect(assistantBubbles(page)).toHaveCount(2);

  const transcript = page.locator(".chat-transcript");
  const inView = async (element: ReturnType<Page["locator"]>) => {
    const [box, view] = [(await element.boundingBox())!, (await transcript.boundingBox())!];
    return box.y >= view.y - 1 && box.y < view.y + view.height;
  };
  const note = lastAnswer(page).locator("section[data-footnotes] li");
  await expect(note).toHaveText(/The note of claim 2\./);
  const reference = lastAnswer(page).locator("a[data-footnote-ref]");
  await reference.scrollIntoViewIfNeeded();
  expect(await inView(note), "the note starts out of view").toBe(false);
  await reference.click();
  await expect.poll(() => inView(note)).toBe(true);
  await stayedPut("1 / 1", "footnote reference");
  await expect(assistantBubbles(page)).toHaveCount(2);
});
