// Browser tests against the real executable, in Debian's Chromium (never a downloaded browser).
import { defineConfig } from "@playwright/test";
import { launchOptions, viewport } from "./support/browser.mjs";

export default defineConfig({
  testDir: "tests",
  outputDir: "test-results",
  timeout: 60_000,
  workers: 1,
  // In CI a test that fails is run once more and, if it then passes, reported as flaky: the suite
  // drives a real reader and browser, where a loaded machine can stretch a step past its bound.
  retries: process.env.CI ? 1 : 0,
  reporter: "list",
  use: { browserName: "chromium", viewport, launchOptions },
});
