// The session the page holds. The launch URL redirects to the app page with the session in the
// address's fragment (#session=<token>), which the browser sends to no server; the page keeps it
// in its origin's sessionStorage (its own tab, scheme, host and port: no other loopback server and
// no other reader sees it), takes it out of the address, and the bridge sends it with every call.
// There is no cookie: browsers scope cookies by host, not by port.
const STORAGE_KEY = "quorel-session";
const FRAGMENT_KEY = "session";

/** What a page opened without a session shows instead of the reader. */
export const NO_SESSION_TEXT =
  "This page has no session with the reader: open Quorel PDF from its window, or from the launch link it prints when it starts (http://127.0.0.1:<port>/launch?token=…).";

/** Moves a session handed over in the address into the tab's storage and clears the address;
 *  the session the page holds afterwards, or null when it has none. Called once, at start. */
export function startSession(): string | null {
  const fragment = new URLSearchParams(globalThis.location.hash.slice(1)).get(FRAGMENT_KEY);
  if (fragment) {
    globalThis.sessionStorage.setItem(STORAGE_KEY, fragment);
    globalThis.history.replaceState(null, "", globalThis.location.pathname + globalThis.location.search);
  }
  return session();
}

/** The session token the bridge sends, or null (also where the page has no storage). */
export function session(): string | null {
  return globalThis.sessionStorage?.getItem(STORAGE_KEY) ?? null;
}

/** The header that carries the page's session on a POST to the back end. */
export function sessionHeaders(): Record<string, string> {
  const token = session();
  return token ? { "X-Quorel-Token": token } : {};
}
