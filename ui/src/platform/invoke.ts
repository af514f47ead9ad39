// Command calls: `POST /ipc/<name>` with the JSON object of named arguments, same-origin (the
// session cookie was set by the launch redirect). The answer streams as NDJSON (see ndjson.ts):
// channel lines go to the `Channel` arguments of this call, the last line settles the promise.
import { Channel } from "./channel";
import { NdjsonDecoder, type AnswerLine } from "./ndjson";

/** The failure of a command; `message` is exactly the command's error text. */
export class CommandError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "CommandError";
  }
}

/** The text of a failure as the interface shows it. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export type Args = Record<string, unknown>;

/** The URL of an endpoint of the back end, on the page's own origin. */
export function backendUrl(path: string): string {
  return new URL(path, globalThis.location.href).href;
}

/** Rejects with the text of an answer that is not a stream of lines (401, 403, a broken host). */
export async function failedResponse(response: Response): Promise<never> {
  const body = await response.text().catch(() => "");
  throw new CommandError(`HTTP ${response.status}${body ? `: ${body}` : ""}`);
}

export async function invoke<T = unknown>(name: string, args: Args = {}): Promise<T> {
  const channels = new Map<number, Channel<unknown>>();
  for (const value of Object.values(args)) {
    if (value instanceof Channel) channels.set(value.id, value);
  }
  const response = await fetch(backendUrl(`/ipc/${name}`), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  if (!response.ok || !response.body) return failedResponse(response);
  return readAnswer<T>(response.body, channels);
}

/** Reads an answer body to its last line, delivering channel lines on the way. */
export async function readAnswer<T>(
  body: ReadableStream<Uint8Array>,
  channels: Map<number, Channel<unknown>>,
): Promise<T> {
  const decoder = new NdjsonDecoder();
  const reader = body.getReader();
  const settle = (lines: AnswerLine[]): { value: T } | undefined => {
    for (const line of lines) {
      if (line.kind === "channel") {
        const channel = channels.get(line.channel);
        try {
          channel?.onmessage(line.message);
        } catch (e) {
          // A failing handler must not cost the call its later messages or its answer.
          console.error("channel handler failed:", e);
        }
      } else if (line.kind === "ok") {
        return { value: line.value as T };
      } else {
        throw new CommandError(line.text);
      }
    }
    return undefined;
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      const result = settle(done ? decoder.end() : decoder.push(value));
      if (result) return result.value;
      if (done) throw new CommandError("the connection closed before the command answered");
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}
