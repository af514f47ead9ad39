// UI benchmarks in Debian's Chromium against the real executable (headless, fresh data directory)
// and the loopback endpoints: page-text extraction against pdftotext, time to the first page of a
// long PDF against pdf.js alone, the page's heap, and long tasks while an answer streams.
// Usage: node bench/ui/run.mjs (QUOREL_BUILD_DIR picks the build folder, build/ otherwise).
import { createRequire } from "node:module";
import path from "node:path";
import { launchOptions } from "../../e2e/support/browser.mjs";
import { configureAssistant, FakeOpenAi, Reader, repoRoot } from "../../e2e/support/processes.mjs";
import { benchExtraction } from "./extraction.mjs";
import { benchFirstRender } from "./first_render.mjs";
import { benchHeap } from "./heap.mjs";
import { startPacedChat } from "./paced_chat.mjs";
import { benchStreaming, STREAM_TOKENS, TOKENS_PER_SECOND } from "./streaming.mjs";

// Playwright comes from the browser tests' pinned packages.
const { chromium } = createRequire(path.join(repoRoot, "e2e", "package.json"))("playwright");

const reader = await Reader.start();
const fake = await FakeOpenAi.start();
const paced = await startPacedChat({ tokens: STREAM_TOKENS, tokensPerSecond: TOKENS_PER_SECOND });
const browser = await chromium.launch(launchOptions);
let failed = false;
try {
  await configureAssistant(reader, fake, "gpt-4o-mini");
  for (const line of await benchExtraction(browser, reader)) console.log(line);
  for (const line of await benchFirstRender(browser, reader)) console.log(line);
  for (const line of await benchHeap(browser, reader)) console.log(line);
  await configureAssistant(reader, fake, "paced", paced.url);
  for (const line of await benchStreaming(browser, reader)) console.log(line);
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
