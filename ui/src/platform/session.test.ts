// The page's session: taken from the launch redirect's fragment into the tab's storage, out of the
// address, and kept across a reload.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { session, startSession } from "./session";

let address: URL;
let stored: Map<string, string>;

beforeEach(() => {
  stored = new Map();
  vi.stubGlobal("sessionStorage", {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => void stored.set(key, value),
  });
  vi.stubGlobal("history", { replaceState: (_state: unknown, _title: string, url: string) => (address = new URL(url, address)) });
  vi.stubGlobal("location", {
    get hash() {
      return address.hash;
    },
    get pathname() {
      return address.pathname;
    },
    get search() {
      return address.search;
    },
  });
});

afterEach(() => vi.unstubAllGlobals());

describe("startSession", () => {
  it("keeps the fragment's session, removes it from the address and keeps it after a reload", () => {
    address = new URL("http://127.0.0.1:4711/index.html#session=ab12");
    expect(startSession()).toBe("ab12");
    expect(address.href).toBe("http://127.0.0.1:4711/index.html");
    expect(stored.get("quorel-session")).toBe("ab12");
    // The reload: the same tab's storage, an address without a fragment.
    expect(startSession()).toBe("ab12");
    expect(session()).toBe("ab12");
  });

  it("has none on a page opened without one, and leaves its address alone", () => {
    for (const href of ["http://127.0.0.1:4711/index.html", "http://127.0.0.1:4711/index.html#part", "http://127.0.0.1:4711/index.html#session="]) {
      address = new URL(href);
      expect(startSession(), href).toBeNull();
      expect(address.href).toBe(href);
    }
  });
});
