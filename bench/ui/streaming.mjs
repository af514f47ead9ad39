// Long tasks on the page while a long Markdown answer streams in at 200 tokens per second, from the
// first token on screen to the end of the answer (PerformanceObserver "longtask", which reports
// every task over 50 ms), and how long the answer takes on screen against the stream's own length
// (more means the page falls behind the stream).
import { pdfPath } from "../../e2e/support/processes.mjs";
import { answerDone, askAndIndex, choosePdf, openReaderPage } from "./reader_page.mjs";

export const STREAM_TOKENS = 1500;
export const TOKENS_PER_SECOND = 200;
const GOAL_LONGEST_MS = 200;

export async function benchStreaming(browser, reader) {
  const page = await openReaderPage(browser, reader);
  await choosePdf(page, pdfPath("tracemonkey.pdf"), 14);
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask" });
    new MutationObserver((_, observer) => {
      if (document.querySelector(".chat-bubble.assistant")) {
        window.streamStart = performance.now();
        observer.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true });
  });
  await askAndIndex(page, "Summarise how tracing works here.");
  await answerDone(page);
  const result = await page.evaluate(() => {
    const end = performance.now();
    const during = window.longTasks.filter((t) => t.start + t.duration >= window.streamStart);
    return {
      seconds: (end - window.streamStart) / 1000,
      count: during.length,
      longest: Math.max(0, ...during.map((t) => t.duration)),
      chips: document.querySelectorAll(".chat-chip").length,
    };
  });
  await page.context().close();
  const over = result.longest > GOAL_LONGEST_MS ? "OVER" : "none over";
  return [
    `streaming ${STREAM_TOKENS} tokens at ${TOKENS_PER_SECOND}/s (${result.seconds.toFixed(1)} s on screen for a stream of ` +
      `${(STREAM_TOKENS / TOKENS_PER_SECOND).toFixed(1)} s, ${result.chips} chips): ` +
      `${result.count} long tasks, longest ${result.longest.toFixed(0)} ms, ${over} ${GOAL_LONGEST_MS} ms`,
  ];
}
