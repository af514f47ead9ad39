// UI benchmarks in Debian's Chromium against the real executable (headless, fresh data directory)
// and the loopback endpoints: page-text extraction against pdftotext, time to the first page against
// pdf.js's own viewer and pdf.js alone, pages drawn in time during a fast scroll against pdf.js's own
// viewer, the page's memory, memory while scrolling a long book, long tasks of a zoom, zoom steps
// past the canvas's pixel cap against those near the default zoom, and long tasks while an answer
// streams.
// Usage: node bench/ui/run.mjs [name...] (the names of BENCHMARKS to run, all of them otherwise;
// QUOREL_BUILD_DIR picks the build folder, build/ otherwise).
import { createRequire } from "node:module";
import path from "node:path";
import { launchOptions } from "../../e2e/support/browser.mjs";
import { configureAssistant, FakeOpenAi, Reader, repoRoot } from "../../e2e/support/processes.mjs";
import { benchExtraction } from "./extraction.mjs";
import { benchFastScroll } from "./fast_scroll.mjs";
import { benchFirstRender } from "./first_render.mjs";
import { benchMemory } from "./memory.mjs";
import { startPacedChat } from "./paced_chat.mjs";
import { benchScrollMemory } from "./scroll_memory.mjs";
import { benchStreaming, STREAM_TOKENS, TOKENS_PER_SECOND } from "./streaming.mjs";
import { benchZoomPastCap } from "./zoom_past_cap.mjs";
import { benchZoomTasks } from "./zoom_tasks.mjs";

// Playwright comes from the browser tests' pinned packages.
const { chromium } = createRequire(path.join(repoRoot, "e2e", "package.json"))("playwright");

const BENCHMARKS = {
  extraction: benchExtraction,
  first_render: benchFirstRender,
  fast_scroll: benchFastScroll,
  memory: benchMemory,
  scroll_memory: benchScrollMemory,
  zoom_tasks: benchZoomTasks,
  zoom_past_cap: benchZoomPastCap,
  streaming: benchStreaming,
};
const chosen = process.argv.length > 2 ? process.argv.slice(2) : Object.keys(BENCHMARKS);
for (const name of chosen) if (!BENCHMARKS[name]) throw new Error(`no UI benchmark named ${name}`);

const reader = await Reader.start();
const fake = await FakeOpenAi.start();
const paced = await startPacedChat({ tokens: STREAM_TOKENS, tokensPerSecond: TOKENS_PER_SECOND });
const browser = await chromium.launch(launchOptions);
let failed = false;
try {
  for (const name of chosen) {
    await configureAssistant(reader, fake, ...(name === "streaming" ? ["paced", paced.url] : ["gpt-4o-mini"]));
    for (const line of await BENCHMARKS[name](browser, reader)) console.log(line);
  }
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  await paced.stop();
  await fake.stop();
  await reader.stop();
}
process.exit(failed ? 1 : 0);
