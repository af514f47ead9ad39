// Browser tests against the real executable, in Debian's Chromium (never a downloaded browser).
import { defineConfig } from "@playwright/test";

// The browser stays off the test session's D-Bus (which serves the reader's keyring): there it
// would try to start desktop portals that do not exist here.
const { DBUS_SESSION_BUS_ADDRESS: _bus, ...browserEnv } = process.env;

export default defineConfig({
  testDir: "tests",
  outputDir: "test-results",
  timeout: 60_000,
  workers: 1,
  reporter: "list",
  use: {
    browserName: "chromium",
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      env: browserEnv,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
