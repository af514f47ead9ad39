// Command calls over one WebSocket to /ipc on the page's own origin (the upgrade offers the
// page's session as the socket's protocol, the one value a page can set on it), so that no number
// of calls in flight holds up another. A call is the text message {"id":<n>,"cmd":"<name>","args":{...}}; the host answers
// {"id":<n>,"channel":<c>,"message":<value>} for each message of the call's channels, in order,
// then one {"id":<n>,"ok":<value>} or {"id":<n>,"error":"<text>"}. Messages of different calls
// interleave. When the socket closes, every call in flight fails with LOST_CONNECTION; the next
// call opens a new socket.
import { Channel } from "./channel";
import { session } from "./session";

/** The failure of a command; `message` is exactly the command's error text. */
export class CommandError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "CommandError";
  }
}

/** The error of every call in flight when the socket to the back end closes. */
export const LOST_CONNECTION = "the connection to the reader was lost";

/** The text of a failure as the interface shows it. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export type Args = Record<string, unknown>;

/** The URL of an endpoint of the back end, on the page's own origin. */
export function backendUrl(path: string): string {
  return new URL(path, globalThis.location.href).href;
}

interface PendingCall {
  channels: Map<number, Channel<unknown>>;
  resolve: (value: unknown) => void;
  reject: (error: CommandError) => void;
}

/** One socket and the calls sent on it that have not been answered. */
class CallSocket {
  readonly pending = new Map<number, PendingCall>();
  private readonly socket: WebSocket;
  private readonly unsent: string[] = [];
  closed = false;

  constructor(onClose: () => void) {
    const url = new URL("/ipc", globalThis.location.href);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    const token = session();
    this.socket = new WebSocket(url.href, token ? [token] : []);
    this.socket.onopen = () => {
      for (const text of this.unsent.splice(0)) this.socket.send(text);
    };
    this.socket.onmessage = (event: MessageEvent) => this.receive(event.data);
    this.socket.onclose = () => {
      this.closed = true;
      onClose();
      const calls = [...this.pending.values()];
      this.pending.clear();
      for (const call of calls) call.reject(new CommandError(LOST_CONNECTION));
    };
  }

  send(text: string): void {
    if (this.socket.readyState === WebSocket.OPEN) this.socket.send(text);
    else this.unsent.push(text);
  }

  private receive(data: unknown): void {
    let reply: Record<string, unknown>;
    try {
      reply = JSON.parse(String(data));
    } catch {
      console.error("malformed answer from the back end:", String(data).slice(0, 200));
      return;
    }
    const call = typeof reply.id === "number" ? this.pending.get(reply.id) : undefined;
    if (!call) return;
    if (typeof reply.channel === "number" && "message" in reply) {
      try {
        call.channels.get(reply.channel)?.onmessage(reply.message);
      } catch (e) {
        // A failing handler must not cost the call its later messages or its answer.
        console.error("channel handler failed:", e);
      }
      return;
    }
    this.pending.delete(reply.id as number);
    if ("ok" in reply) call.resolve(reply.ok);
    else call.reject(new CommandError(typeof reply.error === "string" ? reply.error : JSON.stringify(reply.error)));
  }
}

let current: CallSocket | null = null;
let lastCallId = 0;

function callSocket(): CallSocket {
  if (!current || current.closed) {
    const socket: CallSocket = new CallSocket(() => {
      if (current === socket) current = null;
    });
    current = socket;
  }
  return current;
}

export function invoke<T = unknown>(name: string, args: Args = {}): Promise<T> {
  const channels = new Map<number, Channel<unknown>>();
  for (const value of Object.values(args)) {
    if (value instanceof Channel) channels.set(value.id, value);
  }
  const id = ++lastCallId;
  let text: string;
  try {
    text = JSON.stringify({ id, cmd: name, args });
  } catch (e) {
    return Promise.reject(e);
  }
  const socket = callSocket();
  return new Promise<T>((resolve, reject) => {
    socket.pending.set(id, { channels, resolve: resolve as (value: unknown) => void, reject });
    socket.send(text);
  });
}
