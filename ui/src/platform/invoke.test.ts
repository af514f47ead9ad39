// The bridge: command calls over the page's socket, and fs.readFile against a real HTTP server on
// loopback; both carry the page's session.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { Channel } from "./channel";
import { readFile } from "./fs";
import { invoke, LOST_CONNECTION } from "./invoke";

type Handler = (req: IncomingMessage, body: string, res: ServerResponse) => Promise<void>;
let handler: Handler;
let server: Server;

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      handler(req, body, res).catch((e) => res.destroy(e));
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  vi.stubGlobal("location", new URL(`http://127.0.0.1:${port}/index.html`));
  vi.stubGlobal("sessionStorage", { getItem: (key: string) => (key === "quorel-session" ? SESSION : null) });
});

const SESSION = "5e55";

afterAll(() => {
  vi.unstubAllGlobals();
  server.close();
});

const ndjson = (res: ServerResponse) => res.writeHead(200, { "Content-Type": "application/x-ndjson" });

// A stand-in for the browser's WebSocket: records what the bridge sends and lets the test play the
// host's side of the socket protocol.
class FakeSocket {
  static readonly OPEN = 1;
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    if (this.readyState !== FakeSocket.OPEN) throw new Error("send before open");
    this.sent.push(JSON.parse(text));
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  reply(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

const latestSocket = () => FakeSocket.all[FakeSocket.all.length - 1];
const settled = <T>(p: Promise<T>) =>
  p.then(
    (value) => ({ value }),
    (error: Error) => ({ error: error.message }),
  );

describe("invoke over the page's socket", () => {
  beforeAll(() => vi.stubGlobal("WebSocket", FakeSocket));

  it("sends every call on one socket; interleaved messages reach each call's channels in order", async () => {
    const a = new Channel<unknown>();
    const b = new Channel<unknown>();
    const seen: string[] = [];
    a.onmessage = (m) => seen.push(`a${m}`);
    b.onmessage = (m) => seen.push(`b${m}`);
    const index = settled(invoke("index_document_cmd", { fileHash: "ab", progress: a }));
    const question = settled(invoke("ask", { channel: b }));
    const socket = latestSocket();
    expect(new URL(socket.url).protocol).toBe("ws:");
    expect(new URL(socket.url).pathname).toBe("/ipc");
    expect(socket.protocols, "the session is the socket's one protocol").toEqual([SESSION]);
    socket.open();
    const [first, second] = socket.sent;
    expect(first).toEqual({ id: first.id, cmd: "index_document_cmd", args: { fileHash: "ab", progress: { __channel: a.id } } });
    expect(second).toMatchObject({ cmd: "ask", args: { channel: { __channel: b.id } } });
    const more = settled(invoke("get_settings"));
    expect(FakeSocket.all.filter((s) => s === socket)).toHaveLength(1);
    const third = socket.sent[2];
    expect(third.cmd).toBe("get_settings");

    socket.reply({ id: first.id, channel: a.id, message: 1 });
    socket.reply({ id: second.id, channel: b.id, message: "é" });
    socket.reply({ id: third.id, ok: { theme: "dark" } });
    socket.reply({ id: first.id, channel: a.id, message: 2 });
    socket.reply({ id: second.id, channel: 999, message: "for nobody" });
    socket.reply({ id: 12345, ok: "for no call" });
    socket.reply({ id: second.id, error: "network error: refused" });
    socket.reply({ id: first.id, channel: a.id, message: 3 });
    socket.reply({ id: first.id, ok: null });

    expect(await more).toEqual({ value: { theme: "dark" } });
    expect(await question).toEqual({ error: "network error: refused" });
    expect(await index).toEqual({ value: null });
    expect(seen).toEqual(["a1", "bé", "a2", "a3"]);
  });

  it("rejects every call in flight when the socket closes, and the next call opens a new socket", async () => {
    const before = latestSocket();
    const hung = [settled(invoke("test_connection", {})), settled(invoke("test_connection", {}))];
    before.reply({ id: before.sent[0]?.id ?? -1, ok: "stale" });
    before.drop();
    for (const call of hung) expect(await call).toEqual({ error: LOST_CONNECTION });
    expect(LOST_CONNECTION).toBe("the connection to the reader was lost");

    const next = settled(invoke("get_settings"));
    const socket = latestSocket();
    expect(socket).not.toBe(before);
    socket.drop();
    expect(await next, "a socket that never opened loses its calls too").toEqual({ error: LOST_CONNECTION });
  });

  it("keeps delivering and answers when a channel handler throws", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const channel = new Channel<number>((m) => {
      seen.push(m);
      if (m === 1) throw new Error("handler bug");
    });
    const call = invoke("ask", { channel });
    const socket = latestSocket();
    socket.open();
    const { id } = socket.sent[socket.sent.length - 1];
    socket.reply({ id, channel: channel.id, message: 1 });
    socket.onmessage?.({ data: "not json" });
    socket.reply({ id, channel: channel.id, message: 2 });
    socket.reply({ id, ok: true });
    await expect(call).resolves.toBe(true);
    expect(seen).toEqual([1, 2]);
    spy.mockRestore();
  });

  it("rejects a call whose arguments cannot be written, sending nothing", async () => {
    const socket = latestSocket();
    const count = socket.sent.length;
    await expect(invoke("ask", { n: 1n })).rejects.toThrow();
    expect(socket.sent).toHaveLength(count);
  });
});

describe("fs.readFile", () => {
  it("sends the session; answers the raw bytes, or rejects with the error line", async () => {
    const pdf = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x0a]);
    handler = async (req, body, res) => {
      if (req.headers["x-quorel-token"] !== SESSION || req.headers.cookie !== undefined) {
        res.writeHead(401);
        res.end("no session");
      } else if (JSON.parse(body).path === "/refused") {
        res.writeHead(401);
        res.end("unauthorized");
      } else if (JSON.parse(body).path === "/docs/a.pdf") {
        res.writeHead(200, { "Content-Type": "application/octet-stream" });
        res.end(pdf);
      } else {
        ndjson(res);
        res.end('{"error":"path not granted"}\n');
      }
    };
    expect(Buffer.from(await readFile("/docs/a.pdf"))).toEqual(pdf);
    await expect(readFile("/etc/passwd")).rejects.toThrow("path not granted");
    await expect(readFile("/refused")).rejects.toThrow("HTTP 401: unauthorized");
  });
});
