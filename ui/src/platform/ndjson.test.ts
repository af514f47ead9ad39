import { describe, expect, it } from "vitest";
import { NdjsonDecoder, type AnswerLine } from "./ndjson";

const body =
  '{"channel":3,"message":{"kind":"token","data":"Grüße 日本"}}\r\n' +
  "\n" +
  '{"channel":3,"message":{"kind":"done"}}\n' +
  '{"ok":null}\n';
const bytes = new TextEncoder().encode(body);

const expected: AnswerLine[] = [
  { kind: "channel", channel: 3, message: { kind: "token", data: "Grüße 日本" } },
  { kind: "channel", channel: 3, message: { kind: "done" } },
  { kind: "ok", value: null },
];

function decodeInChunks(cuts: number[]): AnswerLine[] {
  const decoder = new NdjsonDecoder();
  const lines: AnswerLine[] = [];
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    lines.push(...decoder.push(bytes.subarray(start, cut)));
    start = cut;
  }
  return [...lines, ...decoder.end()];
}

describe("NdjsonDecoder", () => {
  const umlaut = body.indexOf("ü");
  const kanji = new TextEncoder().encode(body.slice(0, body.indexOf("日"))).length;
  it.each([
    ["one chunk", []],
    ["every byte apart", Array.from({ length: bytes.length - 1 }, (_, i) => i + 1)],
    ["inside a two-byte character", [umlaut + 1]],
    ["inside a three-byte character", [kanji + 1, kanji + 2]],
    ["between \\r and \\n", [body.indexOf("\r") + 1]],
    ["right after each line feed", [...body.matchAll(/\n/g)].map((m) => m.index! + 1)],
  ])("gives the same lines when split %s", (_name, cuts) => {
    expect(decodeInChunks(cuts)).toEqual(expected);
  });

  it("reads a last line without a line feed, and an error line's text", () => {
    const decoder = new NdjsonDecoder();
    expect(decoder.push(new TextEncoder().encode('{"error":"bad fileHash"}'))).toEqual([]);
    expect(decoder.end()).toEqual([{ kind: "error", text: "bad fileHash" }]);
  });

  it.each(['{"ok":1', "[1,2]", '{"something":1}'])("rejects the line %s", (line) => {
    expect(() => new NdjsonDecoder().push(new TextEncoder().encode(line + "\n"))).toThrow();
  });
});
