// How Debian's Chromium is started for the browser tests and the UI benchmarks: never a browser of
// Playwright's own, headless as root, with nothing that reaches beyond loopback.

export const CHROMIUM = "/usr/bin/chromium";

// The browser stays off the test session's D-Bus (which serves the reader's keyring): there it
// would try to start desktop portals that do not exist here.
const { DBUS_SESSION_BUS_ADDRESS: _bus, ...browserEnv } = process.env;

/** Playwright's launch options; each launch gets a fresh temporary profile. */
export const launchOptions = {
  executablePath: CHROMIUM,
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
};

/** The window's size. */
export const viewport = { width: 1280, height: 800 };
