// The modals hold the keyboard: while one is open, Tab and Shift+Tab cycle through its own controls
// and never reach the frame behind it (the toolbar's "Open PDF" above all), and Esc does what its
// Cancel does. Also: the empty input's placeholder keeps to its one line in a narrow panel.
import { expect, test, type Page } from "@playwright/test";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { ask, statusLine } from "../support/chat";
import { configureAssistant } from "../support/processes.mjs";
import { openPdf, openReader, useReader } from "../support/reader";

const session = useReader({ endpoint: true });

/** Presses `key` `times` times; each time the focus must be inside the dialog `name`. Returns
 *  the text (or placeholder, or tag) of each element focused. */
async function pressInside(page: Page, name: string, key: string, times: number): Promise<string[]> {
  const labels: string[] = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      return {
        dialog: el?.closest('[role="dialog"]')?.getAttribute("aria-label") ?? null,
        label: el?.textContent?.trim() || el?.getAttribute("placeholder") || el?.tagName || "",
      };
    });
    expect(focus.dialog, `${key} ${i + 1} moved the focus to ${focus.label}`).toBe(name);
    labels.push(focus.label);
  }
  return labels;
}

/** An embedding endpoint that takes every request and never answers, until closed. */
async function hangingEndpoint(): Promise<{ url: string; server: Server }> {
  const server = createServer(() => {});
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, server };
}

test("the settings dialog holds the focus and Esc closes it unsaved; the placeholder fits its line", async ({ page }) => {
  await openReader(page, session.reader);
  const input = page.getByPlaceholder("Configure API key to ask...");
  const fits = await input.evaluate((el) => el.scrollHeight <= el.clientHeight);
  expect(fits, "the placeholder wraps onto a second line").toBe(true);

  const before = await session.reader.call("get_settings");
  await page.getByTitle("Settings").click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await expect(dialog).toBeVisible();
  const forward = await pressInside(page, "Settings", "Tab", 20);
  expect(new Set(forward).size, "Tab cycles through the dialog's controls").toBeLessThan(forward.length);
  await pressInside(page, "Settings", "Shift+Tab", 20);
  await dialog.getByLabel("Base URL").first().fill("http://127.0.0.1:9/never-saved");
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  expect(await session.reader.call("get_settings")).toEqual(before);
});

test("the index dialogs hold the focus and Esc cancels each as its Cancel does", async ({ page }) => {
  const hanging = await hangingEndpoint();
  try {
    await configureAssistant(session.reader, session.fake!, "gpt-4o-mini");
    const settings = (await session.reader.call("get_settings")) as Record<string, unknown>;
    await session.reader.call("set_settings", { settings: { ...settings, embedBaseUrl: hanging.url } });
    await openReader(page, session.reader);
    await openPdf(page, "nested_outline.pdf", 9);

    // The index-confirm dialog: its two buttons in turn, both ways round; Esc closes it.
    await ask(page, "A question to forget?");
    const confirm = page.getByRole("dialog", { name: "Index for AI" });
    await expect(confirm).toBeVisible();
    expect(await pressInside(page, "Index for AI", "Tab", 3)).toEqual(["Cancel", "Index now", "Cancel"]);
    expect(await pressInside(page, "Index for AI", "Shift+Tab", 3)).toEqual(["Index now", "Cancel", "Index now"]);
    await page.keyboard.press("Escape");
    await expect(confirm).toHaveCount(0);

    // The indexing dialog, held open by the embedding endpoint; Esc cancels the run.
    await ask(page, "A question to keep?");
    await confirm.getByRole("button", { name: "Index now" }).click();
    const indexing = page.getByRole("dialog", { name: "Indexing..." });
    await expect(indexing).toBeVisible();
    await expect(statusLine(page)).toContainText("Indexing...");
    expect(await pressInside(page, "Indexing...", "Tab", 2)).toEqual(["Cancel", "Cancel"]);
    await pressInside(page, "Indexing...", "Shift+Tab", 2);
    await page.keyboard.press("Escape");
    await expect(indexing).toHaveCount(0);
    await expect(page.locator(".chat-label"), "no question was sent").toHaveCount(0);
    await expect(page.getByRole("button", { name: "Open PDF" })).toBeEnabled();
  } finally {
    hanging.server.closeAllConnections();
    await new Promise((resolve) => hanging.server.close(resolve));
  }
});
