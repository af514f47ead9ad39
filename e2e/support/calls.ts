// The page's command socket seen by a test: Playwright's WebSocket route stands between the page
// and the reader, records every call with its channel messages and answer, and can hold a
// command's calls back until released. Attach before the page opens the reader.
import type { Page } from "@playwright/test";

export interface WatchedCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  /** The channel messages' values, in order. */
  messages: unknown[];
  /** The answer, once it came. */
  last?: { ok?: unknown; error?: string };
  answered: Promise<void>;
}

export class CallWatch {
  readonly calls: WatchedCall[] = [];
  /** Whether the reader's side of the socket closed. */
  closed = false;
  private toReader: ((text: string) => void) | null = null;
  private lastInjectedId = 1_000_000_000;
  private opened: (() => void) | null = null;
  private readonly byId = new Map<number, WatchedCall & { settle: () => void }>();
  private readonly held = new Map<string, Promise<void>>();
  private readonly waiters: { cmd: string; resolve: (call: WatchedCall) => void }[] = [];

  static async attach(page: Page): Promise<CallWatch> {
    const watch = new CallWatch();
    await page.routeWebSocket(/\/ipc$/, (ws) => {
      const server = ws.connectToServer();
      const toReader = (text: string) => server.send(text);
      watch.toReader = toReader;
      watch.opened?.();
      server.onClose(() => {
        watch.closed = true;
        if (watch.toReader === toReader) watch.toReader = null;
        ws.close();
      });
      ws.onMessage(async (message) => {
        const cmd = watch.sent(String(message));
        const hold = watch.held.get(cmd);
        if (hold) await hold;
        server.send(message);
      });
      server.onMessage((message) => {
        watch.received(String(message));
        ws.send(message);
      });
    });
    return watch;
  }

  /** Resolves once the page has its command socket open. */
  connected(): Promise<void> {
    if (this.toReader) return Promise.resolve();
    return new Promise((resolve) => (this.opened = resolve));
  }

  /** Sends a call of the test's own on the page's socket (the page ignores its answer). */
  inject(cmd: string, args: Record<string, unknown> = {}): WatchedCall {
    if (!this.toReader) throw new Error("the page has no command socket yet");
    const text = JSON.stringify({ id: ++this.lastInjectedId, cmd, args });
    this.sent(text);
    this.toReader(text);
    return this.calls[this.calls.length - 1];
  }

  /** The next call of `cmd` that the page sends. */
  next(cmd: string): Promise<WatchedCall> {
    return new Promise((resolve) => this.waiters.push({ cmd, resolve }));
  }

  /** Holds every later call of `cmd` at the browser; the function releases them. */
  hold(cmd: string): () => void {
    let release!: () => void;
    this.held.set(cmd, new Promise<void>((resolve) => (release = resolve)));
    return () => {
      this.held.delete(cmd);
      release();
    };
  }

  /** The command names of the calls sent from index `from` on. */
  commandsSince(from: number): string[] {
    return this.calls.slice(from).map((c) => c.cmd);
  }

  private sent(text: string): string {
    const { id, cmd, args } = JSON.parse(text);
    let settle!: () => void;
    const answered = new Promise<void>((resolve) => (settle = resolve));
    const call = { id, cmd, args, messages: [], answered, settle };
    this.calls.push(call);
    this.byId.set(id, call);
    for (const waiter of this.waiters.filter((w) => w.cmd === cmd)) {
      this.waiters.splice(this.waiters.indexOf(waiter), 1);
      waiter.resolve(call);
    }
    return cmd;
  }

  private received(text: string): void {
    const reply = JSON.parse(text);
    const call = this.byId.get(reply.id);
    if (!call) return;
    if ("channel" in reply) return void call.messages.push(reply.message);
    call.last = "ok" in reply ? { ok: reply.ok } : { error: reply.error };
    call.settle();
  }
}
