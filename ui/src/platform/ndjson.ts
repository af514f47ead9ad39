// The answer of a command call: `application/x-ndjson`, one JSON object per line, streamed.
//
//   {"channel":<id>,"message":<JSON value>}   a message the command sent on a channel, in order
//   {"ok":<JSON result>}                      the last line of a call that succeeded
//   {"error":"<text>"}                        the last line of a call that failed
//
// Lines end in "\n" (a "\r" before it is dropped); blank lines are skipped. Network chunks may
// split a line, or a UTF-8 character, anywhere: the decoder keeps the unfinished rest until the
// next chunk.

export type AnswerLine =
  | { kind: "channel"; channel: number; message: unknown }
  | { kind: "ok"; value: unknown }
  | { kind: "error"; text: string };

function parseLine(line: string): AnswerLine {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    throw new Error(`malformed answer line: ${line.slice(0, 200)}`);
  }
  if (typeof value === "object" && value !== null && !Array.isArray(value)) {
    const obj = value as Record<string, unknown>;
    if (typeof obj.channel === "number" && "message" in obj) {
      return { kind: "channel", channel: obj.channel, message: obj.message };
    }
    if ("ok" in obj) return { kind: "ok", value: obj.ok };
    if ("error" in obj) {
      return { kind: "error", text: typeof obj.error === "string" ? obj.error : JSON.stringify(obj.error) };
    }
  }
  throw new Error(`unexpected answer line: ${line.slice(0, 200)}`);
}

/** Turns the chunks of an answer body into its lines, in order. */
export class NdjsonDecoder {
  private readonly decoder = new TextDecoder("utf-8");
  private pending = "";

  /** Takes the next chunk; returns the lines it completed. */
  push(chunk: Uint8Array): AnswerLine[] {
    this.pending += this.decoder.decode(chunk, { stream: true });
    return this.takeLines();
  }

  /** Ends the body; returns a last line that had no line feed after it. */
  end(): AnswerLine[] {
    this.pending += this.decoder.decode();
    const rest = this.pending;
    this.pending = "";
    return rest.trim() === "" ? [] : [parseLine(rest)];
  }

  private takeLines(): AnswerLine[] {
    const lines: AnswerLine[] = [];
    let newline: number;
    while ((newline = this.pending.indexOf("\n")) >= 0) {
      let line = this.pending.slice(0, newline);
      this.pending = this.pending.slice(newline + 1);
      if (line.endsWith("\r")) line = line.slice(0, -1);
      if (line.trim() !== "") lines.push(parseLine(line));
    }
    return lines;
  }
}
