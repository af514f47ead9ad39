// The bridge against a real HTTP server on loopback that streams its answers in pieces.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { Channel } from "./channel";
import { readFile } from "./fs";
import { CommandError, invoke } from "./invoke";

type Handler = (req: IncomingMessage, body: string, res: ServerResponse) => Promise<void>;
let handler: Handler;
let server: Server;
const requests: { url: string; body: string }[] = [];

const pause = () => new Promise((r) => setTimeout(r, 5));

async function writePieces(res: ServerResponse, text: string, cuts: number[]) {
  const bytes = Buffer.from(text);
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    res.write(bytes.subarray(start, cut));
    start = cut;
    await pause();
  }
  res.end();
}

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ url: req.url ?? "", body });
      handler(req, body, res).catch((e) => res.destroy(e));
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  vi.stubGlobal("location", new URL(`http://127.0.0.1:${port}/index.html`));
});

afterAll(() => {
  vi.unstubAllGlobals();
  server.close();
});

const ndjson = (res: ServerResponse) => res.writeHead(200, { "Content-Type": "application/x-ndjson" });

describe("invoke", () => {
  it("posts the arguments, delivers each channel's messages in order, then resolves", async () => {
    const a = new Channel<unknown>();
    const b = new Channel<unknown>();
    handler = async (_req, body, res) => {
      const args = JSON.parse(body);
      const [ca, cb] = [args.progress.__channel, args.channel.__channel];
      ndjson(res);
      const lines = [
        { channel: ca, message: { done: 1, total: 3 } },
        { channel: cb, message: "é" },
        { channel: ca, message: { done: 2, total: 3 } },
        { channel: 999, message: "for nobody" },
        { channel: ca, message: { done: 3, total: 3 } },
        { ok: { answer: 42 } },
      ];
      const text = lines.map((l) => JSON.stringify(l) + "\n").join("");
      await writePieces(res, text, [7, 40, text.indexOf("é") + 1, text.length - 3]);
    };
    const seen: string[] = [];
    a.onmessage = (m) => seen.push(`a${(m as { done: number }).done}`);
    b.onmessage = (m) => seen.push(`b${m}`);

    const result = await invoke("index_document_cmd", { fileHash: "ab", progress: a, channel: b, pages: [] });

    expect(result).toEqual({ answer: 42 });
    expect(seen).toEqual(["a1", "bé", "a2", "a3"]);
    const sent = requests[requests.length - 1];
    expect(sent.url).toBe("/ipc/index_document_cmd");
    expect(JSON.parse(sent.body)).toEqual({
      fileHash: "ab",
      progress: { __channel: a.id },
      channel: { __channel: b.id },
      pages: [],
    });
  });

  it.each<[string, (res: ServerResponse) => Promise<void>, string]>([
    [
      "an error line",
      async (res) => {
        ndjson(res);
        await writePieces(res, '{"channel":1,"message":1}\n{"error":"network error: refused"}\n', [30]);
      },
      "network error: refused",
    ],
    [
      "a body that ends before its last line",
      async (res) => {
        ndjson(res);
        await writePieces(res, '{"channel":1,"message":1}\n', []);
      },
      "the connection closed before the command answered",
    ],
    [
      "a refused session",
      async (res) => {
        res.writeHead(401);
        res.end("unauthorized");
      },
      "HTTP 401: unauthorized",
    ],
  ])("rejects with the text of %s", async (_name, answer, text) => {
    handler = async (_req, _body, res) => answer(res);
    const failure = invoke("get_settings").catch((e) => e);
    const error = (await failure) as CommandError;
    expect(error).toBeInstanceOf(CommandError);
    expect(error.message).toBe(text);
  });

  it("keeps delivering and answers when a channel handler throws", async () => {
    handler = async (_req, body, res) => {
      const id = JSON.parse(body).channel.__channel;
      ndjson(res);
      res.end(`{"channel":${id},"message":1}\n{"channel":${id},"message":2}\n{"ok":true}\n`);
    };
    const seen: unknown[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const channel = new Channel<number>((m) => {
      seen.push(m);
      if (m === 1) throw new Error("handler bug");
    });
    await expect(invoke("ask", { channel })).resolves.toBe(true);
    expect(seen).toEqual([1, 2]);
    spy.mockRestore();
  });
});

describe("fs.readFile", () => {
  it("answers the raw bytes, or rejects with the error line", async () => {
    const pdf = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x0a]);
    handler = async (_req, body, res) => {
      if (JSON.parse(body).path === "/docs/a.pdf") {
        res.writeHead(200, { "Content-Type": "application/octet-stream" });
        res.end(pdf);
      } else {
        ndjson(res);
        res.end('{"error":"path not granted"}\n');
      }
    };
    expect(Buffer.from(await readFile("/docs/a.pdf"))).toEqual(pdf);
    await expect(readFile("/etc/passwd")).rejects.toThrow("path not granted");
  });
});
