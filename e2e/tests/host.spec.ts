// The page's one command socket against the real executable: calls that never answer hold up no
// other call and end with the lost-connection error when the reader stops; a flood of connections
// without the token costs the page's calls nothing and the reader no memory; two readers in one
// browser keep their own sessions; the page's Content-Security-Policy leaves pdf.js working; a
// deeply nested channel argument on the socket is answered with an error, and past the nesting
// limit the socket is closed; connections that end, or idle past their deadline, give their
// descriptors back, even under a low descriptor limit.
import { expect, test, type Page } from "@playwright/test";
import { readdirSync } from "node:fs";
import net from "node:net";
import { CallWatch } from "../support/calls";
import { hugePost, keepAliveCall, openDescriptors, residentMb, trickle } from "../support/flood.mjs";
import { configureAssistant, Reader } from "../support/processes.mjs";
import { layerText, openPdf, openReader, waitForRender } from "../support/reader";

/** The calls held in flight at once: more than a browser's six HTTP/1.1 connections per host, and
 * more than the host lets one socket queue for the main loop. */
const HUNG_CALLS = 80;
/** A call of the page must answer within this while the others hang (a liveness bound). */
const ANSWER_LIMIT_MS = 1_000;

/** A loopback endpoint that accepts connections and never answers. */
async function silentEndpoint(): Promise<{ url: string; close: () => void }> {
  const sockets: net.Socket[] = [];
  const server = net.createServer((socket) => sockets.push(socket));
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as net.AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

/** Whether `promise` settles within `ms`. */
const within = (promise: Promise<unknown>, ms: number) =>
  Promise.race([promise.then(() => true), new Promise<boolean>((r) => setTimeout(() => r(false), ms))]);

const answersWithin = (call: { answered: Promise<unknown> }, ms: number) => within(call.answered, ms);

/** The threads of a process. */
const threadCount = (pid: number) => readdirSync(`/proc/${pid}/task`).length;

const settingsDialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });

test("calls that never answer hold up no other; they end with the lost-connection error when the reader stops", async ({ page }) => {
  const silent = await silentEndpoint();
  const reader = await Reader.start();
  try {
    await configureAssistant(reader, { url: silent.url } as never, "gpt-4o-mini", silent.url);
    const watch = await CallWatch.attach(page);
    await openReader(page, reader);
    // One hung call from the page's own settings dialog, the rest sent on the page's socket.
    await page.getByTitle("Settings").click();
    await settingsDialog(page).getByRole("button", { name: "Test connection" }).click();
    await expect.poll(() => watch.commandsSince(0)).toContain("test_connection");
    await watch.connected();
    const hung = Array.from({ length: HUNG_CALLS - 1 }, () => watch.inject("test_connection", { chatKey: null, embedKey: null }));

    for (let i = 0; i < 3; i++) {
      const settings = watch.inject("get_settings");
      expect(await answersWithin(settings, ANSWER_LIMIT_MS), "get_settings answers while calls hang").toBe(true);
      expect(settings.last?.ok).toMatchObject({ chatBaseUrl: silent.url });
    }
    expect(hung.filter((c) => c.last !== undefined)).toEqual([]);

    expect(await reader.stop()).toBe(0);
    const dialog = settingsDialog(page);
    await expect(dialog.getByText(/^Chat [✓✗]/)).toHaveText("Chat ✗ — the connection to the reader was lost");
    await expect(dialog.getByText(/^Embeddings [✓✗]/)).toHaveText("Embeddings ✗ — the connection to the reader was lost");
    expect(watch.closed).toBe(true);
  } finally {
    await reader.stop();
    silent.close();
  }
});

const TRICKLING = 200;
const HUGE_POSTS = 8;
const HUGE_BODY_BYTES = 200 * 1024 * 1024;
/** How far resident memory may rise under the flood. */
const MEMORY_SLACK_MB = 50;

test("connections without the token, trickling heads or sending 200 MB bodies, cost the page's calls nothing", async ({ page }) => {
  const reader = await Reader.start();
  const port = Number(new URL(reader.origin).port);
  const sockets: net.Socket[] = [];
  try {
    const watch = await CallWatch.attach(page);
    await openReader(page, reader);
    await watch.connected();
    await expect(watch.inject("get_settings").answered).resolves.toBeUndefined();
    const before = residentMb(reader.pid);
    const threads = threadCount(reader.pid);

    for (let i = 0; i < TRICKLING; i++) sockets.push(trickle(port, 30, 300));
    const posts = Array.from({ length: HUGE_POSTS }, () => hugePost(port, HUGE_BODY_BYTES));
    sockets.push(...posts.map((p) => p.socket));
    let peak = before;
    for (let i = 0; i < 20; i++) {
      const settings = watch.inject("get_settings");
      expect(await answersWithin(settings, ANSWER_LIMIT_MS), `call ${i} under the flood`).toBe(true);
      peak = Math.max(peak, residentMb(reader.pid));
      expect(threadCount(reader.pid), "no thread per connection").toBeLessThanOrEqual(threads);
      await page.waitForTimeout(100);
    }
    for (const reply of await Promise.all(posts.map((p) => p.replied)))
      expect(reply.startsWith("HTTP/1.1 401"), `the POST's reply: ${reply.slice(0, 40)}`).toBe(true);
    expect(peak - before, `resident memory before ${before.toFixed(0)} MB, peak ${peak.toFixed(0)} MB`).toBeLessThan(MEMORY_SLACK_MB);
    expect(reader.running).toBe(true);
  } finally {
    for (const socket of sockets) socket.destroy();
    await reader.stop();
  }
});

const KEEP_ALIVE_CONNECTIONS = 200;
/** How far the descriptor count may stay above its base once the connections are gone. */
const DESCRIPTOR_SLACK = 10;
/** How long the descriptors may take to come back, and an idle connection to be closed. */
const GIVE_BACK_MS = 15_000;

test("keep-alive connections that make one call and close give their descriptors back; an idle one is closed at its deadline", async ({ page }) => {
  const reader = await Reader.start();
  const port = Number(new URL(reader.origin).port);
  try {
    await openReader(page, reader);
    await page.waitForLoadState("networkidle");
    const base = openDescriptors(reader.pid);
    const connections = Array.from({ length: KEEP_ALIVE_CONNECTIONS }, () => keepAliveCall(port, reader.token!));
    for (const reply of await Promise.all(connections.map((c) => c.answered))) expect(reply).toMatch(/^HTTP\/1.1 200/);
    for (const c of connections) c.socket.destroy();
    await expect
      .poll(() => openDescriptors(reader.pid), { message: `descriptors back near ${base}`, timeout: GIVE_BACK_MS })
      .toBeLessThanOrEqual(base + DESCRIPTOR_SLACK);

    const idle = keepAliveCall(port, reader.token!);
    await idle.answered;
    expect(await within(idle.closed, GIVE_BACK_MS), "the host closes an idle keep-alive connection").toBe(true);
    expect(reader.running).toBe(true);
  } finally {
    await reader.stop();
  }
});

const OPEN_FILES = 256;
const ONE_AFTER_ANOTHER = 1_000;

test("under a limit of 256 descriptors, 1,000 keep-alive connections one after another, then more at once than the limit, leave the reader answering", async ({ page }) => {
  const reader = await Reader.start({}, { openFiles: OPEN_FILES });
  const port = Number(new URL(reader.origin).port);
  try {
    const watch = await CallWatch.attach(page);
    await openReader(page, reader);
    await watch.connected();
    for (let i = 0; i < ONE_AFTER_ANOTHER; i++) {
      const c = keepAliveCall(port, reader.token!);
      expect(await within(c.answered, ANSWER_LIMIT_MS * 5), `connection ${i} is answered`).toBe(true);
      c.socket.destroy();
    }
    // More at once than the limit allows: the host runs out of descriptors, and listens again
    // once they are back.
    const burst = Array.from({ length: OPEN_FILES + 50 }, () => keepAliveCall(port, reader.token!));
    await Promise.race([Promise.all(burst.map((c) => c.answered)), new Promise((r) => setTimeout(r, ANSWER_LIMIT_MS * 2))]);
    for (const c of burst) c.socket.destroy();
    const settings = watch.inject("get_settings");
    expect(await answersWithin(settings, ANSWER_LIMIT_MS), "the page's call answers").toBe(true);
    expect(settings.last).toHaveProperty("ok");
    const next = keepAliveCall(port, reader.token!);
    expect(await within(next.answered, ANSWER_LIMIT_MS * 5), "a new connection is answered after the burst").toBe(true);
    next.socket.destroy();
  } finally {
    await reader.stop();
  }
});

test("two readers opened in one browser both keep working", async ({ page, context }) => {
  const first = await Reader.start();
  const second = await Reader.start();
  try {
    const other = await context.newPage();
    const watches = [await CallWatch.attach(page), await CallWatch.attach(other)];
    await openReader(page, first);
    await openReader(other, second);
    // The second launch did not replace the first reader's session.
    const from = watches[0].calls.length;
    await page.reload();
    await expect(page.getByRole("button", { name: "Open PDF" })).toBeVisible();
    for (const [i, watch] of watches.entries()) {
      const since = i === 0 ? from : 0;
      await expect.poll(() => watch.calls.slice(since).filter((c) => c.last && "ok" in c.last).length, `reader ${i + 1} answers the page`).toBeGreaterThan(0);
      await watch.connected();
      const call = watch.inject("get_settings");
      await call.answered;
      expect(call.last, `reader ${i + 1}`).toHaveProperty("ok");
    }
    expect(await context.cookies(), "the sessions live in the pages, not in cookies").toEqual([]);
  } finally {
    await first.stop();
    await second.stop();
  }
});

test("under the page's Content-Security-Policy pdf.js draws, its worker runs and CJK text extracts; nothing is blocked", async ({ page }) => {
  const reader = await Reader.start();
  try {
    const blocked: string[] = [];
    page.on("console", (message) => {
      // pdf.js says so when its worker cannot start and it falls back to the page thread.
      if (/Content Security Policy|Refused to|fake worker/i.test(message.text())) blocked.push(message.text());
    });
    await page.addInitScript(() =>
      document.addEventListener("securitypolicyviolation", (e) => console.error(`Refused to load: ${e.violatedDirective} ${e.blockedURI}`)),
    );
    await openReader(page, reader);
    const policy = (await page.request.get(new URL("/index.html", reader.origin).href)).headers()["content-security-policy"];
    expect(policy).toContain("default-src 'none'");
    // CID-keyed CJK fonts need the CMaps, fetched at run time from the page's origin.
    await openPdf(page, "vertical.pdf", 3);
    await waitForRender(page, 1);
    await expect.poll(() => layerText(page, 1)).toContain("あいうえお");
    await openPdf(page, "tracemonkey.pdf", 14);
    await waitForRender(page, 1);
    await expect.poll(() => layerText(page, 1)).toContain("Trace-basedJust-in-TimeTypeSpecialization");
    expect(blocked).toEqual([]);
  } finally {
    await reader.stop();
  }
});

test("a channel argument nested 120 deep, sent on the page's socket, gets an error naming it; nested 100,000 deep, the socket is closed 1002; the reader goes on", async ({
  page,
}) => {
  const reader = await Reader.start();
  try {
    await openReader(page, reader);
    const nested = (levels: number) => "[".repeat(levels) + "]".repeat(levels);
    const cases = [
      { cmd: "download_model_cmd", args: (value: string) => `{"modelId":"x","progress":${value}}`, argument: "progress" },
      { cmd: "index_document_cmd", args: (value: string) => `{"fileHash":"x","pages":[],"progress":${value}}`, argument: "progress" },
      {
        cmd: "ask",
        args: (value: string) => `{"fileHash":"x","question":"q","currentPage":1,"selectionText":null,"selectionQuads":[],"channel":${value}}`,
        argument: "channel",
      },
    ];
    // Each message on a socket of its own: the first thing the host sends back on it, a message or
    // its close. Written as text: the browser's own JSON writer would recurse as deep as the value.
    const firstReply = (message: string) =>
      page.evaluate(
        (message) =>
          new Promise<{ message?: string; close?: number; reason?: string }>((resolve) => {
            const socket = new WebSocket(`ws://${location.host}/ipc`, [sessionStorage.getItem("quorel-session")!]);
            socket.onmessage = (event) => {
              resolve({ message: String(event.data) });
              socket.close();
            };
            socket.onclose = (event) => resolve({ close: event.code, reason: event.reason });
            socket.onopen = () => socket.send(message);
          }),
        message,
      );
    for (const c of cases) {
      const within = await firstReply(`{"id":1,"cmd":"${c.cmd}","args":${c.args(nested(120))}}`);
      const reply = within.message ?? "";
      expect(reply.startsWith(`{"id":1,"error":"invalid args \`${c.argument}\` for command \`${c.cmd}\`: expected a channel reference`), reply.slice(0, 200)).toBe(true);
      expect(reply.length, c.cmd).toBeLessThan(1000);
      const past = await firstReply(`{"id":2,"cmd":"${c.cmd}","args":${c.args(nested(100_000))}}`);
      expect(past, c.cmd).toEqual({ close: 1002, reason: "the call nests deeper than 128 levels" });
    }
    expect((await firstReply(`{"id":3,"cmd":"get_settings","args":{}}`)).message).toContain('"ok":');
    expect(reader.running).toBe(true);
  } finally {
    await reader.stop();
  }
});
