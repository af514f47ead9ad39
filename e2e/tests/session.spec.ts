// The session lives in the reader's page, never in a cookie: another server on loopback (a
// development server, a page an answer links to) sees nothing of it, a page on another port
// cannot shadow it, and a page opened without it shows how to open the reader and calls nothing.
import { expect, test, type BrowserContext, type Page } from "@playwright/test";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { CallWatch } from "../support/calls";
import { Reader } from "../support/processes.mjs";
import { openReader } from "../support/reader";

/** A server on another loopback port that records every request whole: its pages link to each
 *  other, and /shadow sets cookies named like the reader's, by header and by script. */
async function otherServer(readerPort: number): Promise<{ origin: string; requests: string[]; close: () => void }> {
  const requests: string[] = [];
  const shadow = [
    `quorel_session_${readerPort}=x; Path=/ipc; Max-Age=86400`,
    `quorel_session_${readerPort}=x; Path=/; Max-Age=86400`,
    "quorel_session=x; Path=/; Max-Age=86400",
  ];
  const server: Server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push(`${req.method} ${req.url}\n${req.rawHeaders.join("\n")}\n\n${body}`);
      const headers: Record<string, string | string[]> = { "Content-Type": "text/html" };
      if (req.url === "/shadow") headers["Set-Cookie"] = shadow;
      res.writeHead(200, headers);
      const script = `document.cookie = ${JSON.stringify(shadow[0])}; document.cookie = "quorel_session_${readerPort}=y; path=/index.html; max-age=86400";`;
      res.end(
        `<!doctype html><title>other</title><a id="next" href="/landing">next</a>` +
          `<script>${req.url === "/shadow" ? script : ""} fetch("/report?cookie=" + encodeURIComponent(document.cookie));</script>`,
      );
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return { origin: `http://127.0.0.1:${port}`, requests, close: () => server.close() };
}

/** Every value the reader's origin keeps in the browser: its cookies and its page's storage. */
async function originValues(context: BrowserContext, page: Page): Promise<string[]> {
  const cookies = (await context.cookies(page.url())).map((c) => c.value);
  const stored = await page.evaluate(() => Object.values({ ...sessionStorage, ...localStorage }));
  return [...cookies, ...stored];
}

test("another loopback server, opened in a new tab and reached by a link, receives nothing of the session; the reader sets no cookie", async ({ page, context }) => {
  const reader = await Reader.start();
  const other = await otherServer(Number(new URL(reader.origin).port));
  try {
    await openReader(page, reader);
    expect(page.url(), "the session left the address").toBe(`${reader.origin}/index.html`);
    const values = await originValues(context, page);
    expect(values, "the page holds the session").toContain(reader.token);
    expect(await context.cookies(), "the reader's origin sets no cookie").toEqual([]);

    const tab = await context.newPage();
    await tab.goto(`${other.origin}/tab`);
    await tab.click("#next");
    await tab.waitForURL(`${other.origin}/landing`);
    await expect.poll(() => other.requests.filter((r) => r.startsWith("GET /report")).length).toBe(2);

    expect(other.requests.length).toBeGreaterThanOrEqual(4);
    for (const request of other.requests) {
      expect(request.toLowerCase(), request).not.toContain("\ncookie\n");
      for (const value of [reader.token!, ...values]) expect(request, request).not.toContain(value);
    }
    expect(await context.cookies()).toEqual([]);
  } finally {
    other.close();
    await reader.stop();
  }
});

test("cookies named like the reader's, set from another port, leave its calls and a reload working", async ({ page, context }) => {
  const reader = await Reader.start();
  const other = await otherServer(Number(new URL(reader.origin).port));
  try {
    const watch = await CallWatch.attach(page);
    await openReader(page, reader);
    const tab = await context.newPage();
    await tab.goto(`${other.origin}/shadow`);
    await expect.poll(() => other.requests.filter((r) => r.startsWith("GET /report")).length).toBe(1);
    expect((await context.cookies(reader.origin + "/ipc")).length, "the shadowing cookies are there").toBeGreaterThanOrEqual(2);

    await watch.connected();
    const call = watch.inject("get_settings");
    await call.answered;
    expect(call.last).toHaveProperty("ok");
    const post = await page.evaluate(async () => {
      const response = await fetch("/ipc/get_settings", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Quorel-Token": sessionStorage.getItem("quorel-session")! },
        body: "{}",
      });
      return `${response.status} ${await response.text()}`;
    });
    expect(post).toMatch(/^200 \{"ok":/);

    const from = watch.calls.length;
    await page.reload();
    await expect(page.getByRole("button", { name: "Open PDF" })).toBeVisible();
    await expect.poll(() => watch.calls.slice(from).find((c) => c.cmd === "get_settings")?.last).toHaveProperty("ok");
  } finally {
    other.close();
    await reader.stop();
  }
});

test("the app page opened without a session says how to open the reader and makes no call", async ({ context }) => {
  const reader = await Reader.start();
  try {
    const tab = await context.newPage();
    const calls: string[] = [];
    tab.on("request", (request) => {
      if (new URL(request.url()).pathname.startsWith("/ipc")) calls.push(request.url());
    });
    tab.on("websocket", (socket) => calls.push(socket.url()));
    await tab.goto(`${reader.origin}/index.html`);
    await expect(tab.locator("#root")).toHaveText(/^This page has no session with the reader: open Quorel PDF from its window, or from the launch link/);
    await tab.waitForLoadState("networkidle");
    expect(calls).toEqual([]);
    await expect(tab.getByRole("button", { name: "Open PDF" })).toHaveCount(0);
  } finally {
    await reader.stop();
  }
});
