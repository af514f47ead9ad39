// Browser tests against the real executable, in Debian's Chromium (never a downloaded browser).
import { defineConfig } from "@playwright/test";
import { launchOptions, viewport } from "./support/browser.mjs";

export default defineConfig({
  testDir: "tests",
  outputDir: "test-results",
  timeout: 60_000,
  workers: 1,
  reporter: "list",
  use: { browserName: "chromium", viewport, launchOptions },
});
