// For unit tests: a stand-in for the browser's WebSocket that plays the back end's side of the
// page's command socket in-process (the protocol is in invoke.ts). `serve` answers one call: it
// may send channel messages, then returns its result or throws its error text. Replies arrive
// one at a time, in the order sent, after the current task, as a real socket's would.
export type Serve = (
  cmd: string,
  args: Record<string, unknown>,
  send: (channel: number, message: unknown) => void,
) => Promise<unknown>;

export function socketBackend(serve: Serve) {
  return class BackendSocket {
    static readonly OPEN = 1;
    readyState = 0;
    onopen: (() => void) | null = null;
    onmessage: ((event: { data: string }) => void) | null = null;
    onclose: (() => void) | null = null;

    constructor(readonly url: string) {
      setTimeout(() => {
        this.readyState = BackendSocket.OPEN;
        this.onopen?.();
      });
    }

    send(text: string): void {
      const { id, cmd, args } = JSON.parse(text);
      const reply = (message: Record<string, unknown>) =>
        setTimeout(() => this.onmessage?.({ data: JSON.stringify({ id, ...message }) }));
      serve(cmd, args, (channel, message) => reply({ channel, message })).then(
        (ok) => reply({ ok: ok ?? null }),
        (e: unknown) => reply({ error: e instanceof Error ? e.message : String(e) }),
      );
    }
  };
}
