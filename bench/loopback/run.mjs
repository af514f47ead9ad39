// The loopback host from Debian's Chromium, against the real executable: a small call
// (get_settings) on the page's command socket and a small asset, round-trip medians; calls/s on
// the socket beside the same calls as POST /ipc/<name>; tokens/s of an answer streamed through the
// socket beside the same answer through POST, from the call to its answer (the endpoint sends as
// fast as it is read, so the figure is the whole pipe's: endpoint, SSE reading, channel, transport); and the page's call latency while 200 connections
// trickle request heads without the token and 8 unauthenticated 200 MB POSTs run, with the
// reader's resident memory before and at its peak; the page's call latency while another socket
// sends 100,000 pings and reads none of its pongs, and while another sends 100,000 calls and reads
// none of their answers, with the reader's own memory then; and one 150 MiB call (one long string,
// on the page's socket and as POST; the document form of index_document_cmd on the socket) and
// calls of shapes that no command reads (nested 4 and 8 million levels, an id of 16.8 million
// zeros, 8.4 million members) on a socket and as POST, each one's peak resident memory against its
// size and the reader's own memory 2 s after it.
// Usage: node bench/loopback/run.mjs (QUOREL_BUILD_DIR picks the build folder, build/ otherwise).
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { launchOptions } from "../../e2e/support/browser.mjs";
import { anonymousMb, callFlood, hugePost, pingFlood, residentMb, serverHoldsConnection, statusMb, trickle } from "../../e2e/support/flood.mjs";
import { configureAssistant, FakeOpenAi, Reader, repoRoot } from "../../e2e/support/processes.mjs";
import { startPacedChat } from "../ui/paced_chat.mjs";

const { chromium } = createRequire(path.join(repoRoot, "e2e", "package.json"))("playwright");

/** Round trips per latency figure. */
const ROUND_TRIPS = 300;
/** Calls per throughput figure, and how many are in flight at once. */
const THROUGHPUT_CALLS = 3000;
const IN_FLIGHT = 32;
/** The streamed answer's tokens; the endpoint sends them as fast as they are read. */
const STREAM_TOKENS = 20_000;
/** The flood: as in the host tests. */
const TRICKLING = 200;
const HUGE_POSTS = 8;
const HUGE_BODY_BYTES = 200 * 1024 * 1024;
/** The goal for a small call and a small asset from the browser, median. */
const GOAL_MS = 5;
/** The ping flood: pings sent on one socket whose pongs are never read. */
const PINGS = 100_000;
/** The call flood: calls sent on one socket whose answers are never read, and what the reader's own memory may keep after it. */
const UNREAD_CALLS = 100_000;
const UNREAD_CALLS_AFTER_GOAL_MB = 64;
const UNREAD_CALLS_WAIT_MS = 30_000;
/** The large call's size, and its goals: peak memory against the size, and what stays after 2 s. */
const LARGE_CALL_BYTES = 150 * 1024 * 1024;
const LARGE_CALL_GOAL_RATIO = 3;
const LARGE_CALL_AFTER_GOAL_MB = 64;
/** When the reader's own memory is read after a large call. */
const CALL_AFTER_MS = 2000;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (v) => `${v.toFixed(2)} ms`;

// Runs in the page: a command socket of its own beside the page's, with the bridge's protocol.
const pageHelpers = () => {
  window.benchSocket = () =>
    new Promise((resolve) => {
      const socket = new WebSocket(`ws://${location.host}/ipc`, [sessionStorage.getItem("quorel-session")]);
      const waiting = new Map();
      let lastId = 0;
      socket.onmessage = (event) => {
        const reply = JSON.parse(event.data);
        const call = waiting.get(reply.id);
        if (!call) return;
        if ("channel" in reply) return call.onmessage?.(reply.message);
        waiting.delete(reply.id);
        call.resolve(reply);
      };
      socket.onopen = () =>
        resolve((cmd, args = {}, onmessage) =>
          new Promise((done) => {
            const id = ++lastId;
            waiting.set(id, { resolve: done, onmessage });
            socket.send(JSON.stringify({ id, cmd, args }));
          }),
        );
    });
  window.postCall = async (cmd, args = {}, onmessage) => {
    const response = await fetch(`/ipc/${cmd}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quorel-Token": sessionStorage.getItem("quorel-session") },
      body: JSON.stringify(args),
    });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let rest = "";
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const lines = (rest + value).split("\n");
      rest = lines.pop();
      for (const line of lines.filter((l) => l !== "")) {
        const parsed = JSON.parse(line);
        if ("channel" in parsed) onmessage?.(parsed.message);
      }
    }
  };
};

async function roundTrips(page, kind) {
  return page.evaluate(
    async ({ kind, n }) => {
      const call = await window.benchSocket();
      const times = [];
      for (let i = 0; i < n + 10; i++) {
        const start = performance.now();
        if (kind === "call") await call("get_settings");
        else await (await fetch("/quorel_emblem.svg", { cache: "no-store" })).arrayBuffer();
        if (i >= 10) times.push(performance.now() - start);
      }
      return times;
    },
    { kind, n: ROUND_TRIPS },
  );
}

async function callsPerSecond(page, transport) {
  return page.evaluate(
    async ({ transport, n, inFlight }) => {
      const call = transport === "socket" ? await window.benchSocket() : window.postCall;
      let next = 0;
      const start = performance.now();
      const lane = async () => {
        while (next++ < n) await call("get_settings");
      };
      await Promise.all(Array.from({ length: inFlight }, lane));
      return n / ((performance.now() - start) / 1000);
    },
    { transport, n: THROUGHPUT_CALLS, inFlight: IN_FLIGHT },
  );
}

async function tokensPerSecond(page, transport) {
  return page.evaluate(
    async ({ transport }) => {
      const call = transport === "socket" ? await window.benchSocket() : window.postCall;
      let tokens = 0;
      const channel = { __channel: 1 };
      const start = performance.now();
      await call(
        "ask",
        { fileHash: "0".repeat(64), question: "q", currentPage: 1, selectionText: null, selectionQuads: [], channel, messageCount: 0, history: [], persona: "Explain simply" },
        (message) => {
          if (message.kind === "token") tokens++;
        },
      );
      return { tokens, perSecond: tokens / ((performance.now() - start) / 1000) };
    },
    { transport },
  );
}

/** Peak resident memory of a process since its last reset, in MB, and the reset. @param {number} pid */
const peakMb = (pid) => statusMb(pid, "VmHWM");
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");

// One call of about LARGE_CALL_BYTES on a socket of the page's own or as POST; the size of its
// message or body.
async function largeCall(page, shape, transport) {
  return page.evaluate(
    async ({ shape, bytes, transport }) => {
      const call = transport === "socket" ? await window.benchSocket() : window.postCall;
      let cmd, args;
      if (shape === "string") {
        cmd = "write_audit_file";
        args = { fileHash: "0".repeat(64), content: "x".repeat(bytes) };
      } else {
        // A document as the indexing flow sends it: pages of 50 lines, one region each.
        const span = { text: "The quick brown fox jumps over the lazy dog, again and again, on every line.\n", quads: [{ x0: 72.5, y0: 700.25, x1: 540.75, y1: 712.5 }] };
        const page = { page: 1, spans: Array(50).fill(span), hasText: true };
        cmd = "index_document_cmd";
        args = { fileHash: "0".repeat(64), pages: Array(Math.floor(bytes / JSON.stringify(page).length)).fill(page), progress: { __channel: 1 } };
      }
      const size = JSON.stringify(transport === "socket" ? { id: 0, cmd, args } : args).length;
      const reply = await call(cmd, args);
      return { size, answered: transport === "post" || "ok" in reply || "error" in reply };
    },
    { shape, bytes: LARGE_CALL_BYTES, transport },
  );
}

// One call of a shape that no command reads, its text written as it stands, on a socket of its own
// (answered, or the socket closed) or as POST; the size of its text and what came of it.
async function shapeCall(page, shape, transport) {
  return page.evaluate(
    async ({ shape, transport }) => {
      const nested = (levels) => "[".repeat(levels) + "]".repeat(levels);
      const list = (item, count) => item.repeat(count).slice(0, -1);
      const shapes = {
        "an id nested 4 million levels": () => {
          const text = `{"id":${nested(4 << 20)},"cmd":"get_settings"}`;
          return { message: text, cmd: "get_settings", body: text };
        },
        "settings nested 8 million levels": () => {
          const settings = nested(8 << 20);
          return { message: `{"id":2,"cmd":"set_settings","args":{"settings":${settings}}}`, cmd: "set_settings", body: `{"settings":${settings}}` };
        },
        "an id of 16.8 million zeros": () => {
          const text = `{"id":[${list("0,", 16 << 20)}],"cmd":"get_settings"}`;
          return { message: text, cmd: "get_settings", body: text };
        },
        "8.4 million members no command reads": () => {
          const members = list('"a":0,', 8 << 20);
          return { message: `{"id":2,"cmd":"get_settings","args":{${members}}}`, cmd: "get_settings", body: `{${members}}` };
        },
      };
      const { message, cmd, body } = shapes[shape]();
      if (transport === "post") {
        const response = await fetch(`/ipc/${cmd}`, { method: "POST", headers: { "X-Quorel-Token": sessionStorage.getItem("quorel-session") }, body });
        const text = await response.text();
        return { size: body.length, outcome: text.includes('{"ok":') ? "answered ok" : text.includes('{"error":') ? "answered with an error" : `answered ${response.status}` };
      }
      return new Promise((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/ipc`, [sessionStorage.getItem("quorel-session")]);
        socket.onopen = () => socket.send(message);
        socket.onmessage = (event) => {
          resolve({ size: message.length, outcome: JSON.parse(event.data).ok !== undefined ? "answered ok" : "answered with an error" });
          socket.close();
        };
        socket.onclose = (event) => resolve({ size: message.length, outcome: `socket closed ${event.code}` });
      });
    },
    { shape, transport },
  );
}

// The peak resident memory of one call against its size, and the reader's own memory 2 s after it.
// `call` makes the call and gives the size of its text and what came of it.
async function measureCall(reader, page, what, call) {
  // From a settled start: what an earlier call freed may still be on its way back.
  let anonBefore = anonymousMb(reader.pid);
  for (let last = Infinity, i = 0; i < 20 && anonBefore < last; i++) {
    last = anonBefore;
    await page.waitForTimeout(500);
    anonBefore = anonymousMb(reader.pid);
  }
  const rssBefore = residentMb(reader.pid);
  resetPeak(reader.pid);
  const { size, outcome } = await call();
  const peakRss = peakMb(reader.pid);
  await page.waitForTimeout(CALL_AFTER_MS);
  const anonAfter = anonymousMb(reader.pid);
  const mib = size / 1024 / 1024;
  console.log(
    `loopback one ${mib.toFixed(0)} MiB call, ${what} (${outcome}): peak ${(peakRss - rssBefore).toFixed(0)} MB above the ${rssBefore.toFixed(0)} MB before, ${((peakRss - rssBefore) / mib).toFixed(2)}x its size (goal: ${LARGE_CALL_GOAL_RATIO}x at most); own memory (RssAnon) ${anonBefore.toFixed(0)} MB before, ${anonAfter.toFixed(0)} MB ${CALL_AFTER_MS / 1000} s after (goal: within ${LARGE_CALL_AFTER_GOAL_MB} MB)`,
  );
}

const transportName = (transport) => (transport === "socket" ? "on a socket of the page's" : "as POST");

const reader = await Reader.start();
const fake = await FakeOpenAi.start();
const paced = await startPacedChat({ tokens: STREAM_TOKENS, tokensPerSecond: 1e9 });
const browser = await chromium.launch(launchOptions);
const flood = [];
let failed = false;
try {
  const page = await browser.newPage();
  await page.goto(reader.launchUrl);
  await page.getByRole("button", { name: "Open PDF" }).waitFor();
  await page.evaluate(pageHelpers);

  const call = await roundTrips(page, "call");
  const asset = await roundTrips(page, "asset");
  console.log(`loopback get_settings over the socket from Chromium: median ${ms(quantile(call, 0.5))}, p99 ${ms(quantile(call, 0.99))} (goal: median under ${GOAL_MS} ms)`);
  console.log(`loopback small asset from Chromium: median ${ms(quantile(asset, 0.5))}, p99 ${ms(quantile(asset, 0.99))} (goal: median under ${GOAL_MS} ms)`);

  const socketRate = await callsPerSecond(page, "socket");
  const postRate = await callsPerSecond(page, "post");
  console.log(`loopback get_settings, ${IN_FLIGHT} in flight: socket ${socketRate.toFixed(0)} calls/s, POST ${postRate.toFixed(0)} calls/s, ratio ${(socketRate / postRate).toFixed(2)}x`);

  await configureAssistant(reader, fake, "paced", paced.url);
  const socketStream = await tokensPerSecond(page, "socket");
  const postStream = await tokensPerSecond(page, "post");
  console.log(
    `loopback ask stream of ${socketStream.tokens} tokens: socket ${socketStream.perSecond.toFixed(0)} tokens/s, POST ${postStream.perSecond.toFixed(0)} tokens/s`,
  );

  const port = Number(new URL(reader.origin).port);
  const quiet = await roundTrips(page, "call");
  const before = residentMb(reader.pid);
  for (let i = 0; i < TRICKLING; i++) flood.push(trickle(port, 30, 300));
  for (let i = 0; i < HUGE_POSTS; i++) flood.push(hugePost(port, HUGE_BODY_BYTES).socket);
  let peak = before;
  const loaded = [];
  for (let round = 0; round < 10; round++) {
    loaded.push(...(await roundTrips(page, "call")).slice(0, 30));
    peak = Math.max(peak, residentMb(reader.pid));
  }
  console.log(
    `loopback get_settings under ${TRICKLING} trickling heads and ${HUGE_POSTS} unauthenticated 200 MB POSTs: p50 ${ms(quantile(loaded, 0.5))}, p99 ${ms(quantile(loaded, 0.99))}, max ${ms(Math.max(...loaded))} (quiet: p50 ${ms(quantile(quiet, 0.5))}, p99 ${ms(quantile(quiet, 0.99))}; goal: under 100 ms)`,
  );
  console.log(`loopback resident memory: before ${before.toFixed(1)} MB, peak under the flood ${peak.toFixed(1)} MB (goal: within 50 MB)`);
  for (const socket of flood.splice(0)) socket.destroy();

  const pings = pingFlood(port, reader.token, PINGS);
  let flooded = null;
  pings.done.then((result) => (flooded = result));
  const duringPings = [];
  while (flooded === null) duringPings.push(...(await roundTrips(page, "call")).slice(0, 30));
  pings.socket.destroy();
  console.log(
    `loopback get_settings while another socket sends ${PINGS} pings and reads no pong: p50 ${ms(quantile(duringPings, 0.5))}, p99 ${ms(quantile(duringPings, 0.99))}, max ${ms(Math.max(...duringPings))} over ${duringPings.length} calls (goal: under 100 ms); the flooding socket was ${flooded.closed ? `closed after ${flooded.sent} pings` : `still open after ${flooded.sent} pings`}`,
  );

  const anonBefore = anonymousMb(reader.pid);
  let anonPeak = anonBefore;
  const calls = callFlood(port, reader.token, UNREAD_CALLS, "list_embedding_models");
  const duringCalls = [];
  // The client reads nothing, so it cannot tell when the reader closes the socket; the kernel can.
  let held = true;
  for (const start = Date.now(); held && Date.now() - start < UNREAD_CALLS_WAIT_MS; ) {
    duringCalls.push(...(await roundTrips(page, "call")).slice(0, 30));
    anonPeak = Math.max(anonPeak, anonymousMb(reader.pid));
    held = serverHoldsConnection(port, calls.socket.localPort);
  }
  calls.socket.destroy();
  const { sent } = await calls.done;
  await page.waitForTimeout(1000);
  console.log(
    `loopback get_settings while another socket sends ${UNREAD_CALLS} list_embedding_models calls and reads no answer: p50 ${ms(quantile(duringCalls, 0.5))}, p99 ${ms(quantile(duringCalls, 0.99))}, max ${ms(Math.max(...duringCalls))} over ${duringCalls.length} calls (goal: under 100 ms); the flooding socket was ${!held ? `closed after ${sent} calls were sent` : `still open after ${sent} calls`}; own memory (RssAnon) ${anonBefore.toFixed(0)} MB before, peak ${anonPeak.toFixed(0)} MB, ${anonymousMb(reader.pid).toFixed(0)} MB 1 s after (goal: within ${UNREAD_CALLS_AFTER_GOAL_MB} MB)`,
  );

  // On a reader of its own with the default settings, so that the document's call fails at once
  // for want of a local model: what it costs is reading the call, not indexing it.
  const fresh = await Reader.start();
  const freshPage = await browser.newPage();
  try {
    await freshPage.goto(fresh.launchUrl);
    await freshPage.getByRole("button", { name: "Open PDF" }).waitFor();
    await freshPage.evaluate(pageHelpers);
    for (const [shape, transport] of [["string", "socket"], ["string", "post"], ["document", "socket"]])
      await measureCall(fresh, freshPage, `${shape === "document" ? "index_document_cmd, a document's pages" : "write_audit_file, one long string"} ${transportName(transport)}`, async () => {
        const { size, answered } = await largeCall(freshPage, shape, transport);
        return { size, outcome: answered ? "answered" : "no answer" };
      });
    for (const shape of ["an id nested 4 million levels", "settings nested 8 million levels", "an id of 16.8 million zeros", "8.4 million members no command reads"])
      for (const transport of ["socket", "post"])
        await measureCall(fresh, freshPage, `${shape} ${transportName(transport)}`, () => shapeCall(freshPage, shape, transport));
  } finally {
    await freshPage.close();
    await fresh.stop();
  }
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  for (const socket of flood) socket.destroy();
  await browser.close();
  await paced.stop();
  await fake.stop();
  await reader.stop();
}
process.exit(failed ? 1 : 0);
