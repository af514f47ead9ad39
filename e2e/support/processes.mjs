// The two processes the browser tests and the UI benchmarks talk to: the reader itself
// (build/quorel-pdf, headless, in a fresh data directory) and the stand-in OpenAI-compatible
// endpoint (build/fake-openai). Each prints one URL line on standard output before it serves; both
// are ended with SIGTERM. Plain JavaScript, so that the benchmark scripts run it under node as is.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
/** The build folder holding the executables; QUOREL_BUILD_DIR overrides build/. */
export const buildDir = process.env.QUOREL_BUILD_DIR ?? path.join(repoRoot, "build");
/** The test data kept in the repository (testdata/README.md). */
export const testdataDir = path.join(repoRoot, "testdata");
/** @param {string} name */
export const pdfPath = (name) => path.join(testdataDir, "pdfs", name);

/** How long a process may take to print its URL line. */
const START_LIMIT_MS = 15_000;
/** How long a process may take to end after SIGTERM before it is killed. */
const STOP_LIMIT_MS = 5_000;

/** @typedef {{ child: import("node:child_process").ChildProcess, url: string, stderr: () => string }} Started */

/**
 * @param {string} executable @param {string[]} args @param {NodeJS.ProcessEnv} env @param {RegExp} urlLine
 * @returns {Promise<Started>}
 */
function startProcess(executable, args, env, urlLine) {
  const child = spawn(executable, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (stderr += text));
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => fail(`printed no URL line within ${START_LIMIT_MS} ms`), START_LIMIT_MS);
    const fail = (why) => {
      clearTimeout(timer);
      child.kill("SIGKILL");
      reject(new Error(`${path.basename(executable)} ${why}\n${stderr}`));
    };
    child.once("error", (e) => fail(`could not start: ${e.message}`));
    child.once("exit", (code, signal) => fail(`ended before serving (code ${code}, signal ${signal})`));
    lines.on("line", (line) => {
      if (!urlLine.test(line)) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      child.removeAllListeners("error");
      resolve({ child, url: line, stderr: () => stderr });
    });
  });
}

/**
 * Sends SIGTERM and waits for the end; the exit code, or null when it had to be killed.
 * @param {import("node:child_process").ChildProcess} child @returns {Promise<number | null>}
 */
function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), STOP_LIMIT_MS);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill("SIGTERM");
  });
}

/**
 * One answer of a command call: the channel messages in order, then `ok` or `error`.
 * @typedef {{ messages: { channel: number, message: unknown }[], ok?: unknown, error?: string }} CommandAnswer
 */

export class Reader {
  /** @param {Started} started @param {string} dataHome */
  constructor(started, dataHome) {
    this.started = started;
    this.dataHome = dataHome;
  }

  /** Starts the reader headless in a fresh XDG_DATA_HOME, with `extraEnv` added to its environment
   *  and, with `openFiles`, at most that many descriptors open (as `ulimit -n` would).
   *  @param {Record<string, string>} [extraEnv] @param {{ openFiles?: number }} [limits] @returns {Promise<Reader>} */
  static async start(extraEnv = {}, limits = {}) {
    const dataHome = mkdtempSync(path.join(tmpdir(), "quorel-e2e-"));
    const env = { ...process.env, ...extraEnv, QUOREL_SHELL: "headless", XDG_DATA_HOME: dataHome };
    const executable = path.join(buildDir, "quorel-pdf");
    const [command, args] = limits.openFiles ? ["prlimit", [`--nofile=${limits.openFiles}`, "--", executable]] : [executable, []];
    const started = await startProcess(command, args, env, /^http:\/\/127\.0\.0\.1:\d+\/launch\?token=[0-9a-f]{64}$/);
    return new Reader(started, dataHome);
  }

  /** "http://127.0.0.1:<port>/launch?token=<token>" */
  get launchUrl() {
    return this.started.url;
  }
  get origin() {
    return new URL(this.started.url).origin;
  }
  get token() {
    return new URL(this.started.url).searchParams.get("token");
  }
  /** What the reader wrote on standard error so far (its log lines). */
  get log() {
    return this.started.stderr();
  }
  /** The process id. */
  get pid() {
    return this.started.child.pid;
  }
  /** Whether the process still runs (a crash ends it). */
  get running() {
    return this.started.child.exitCode === null && this.started.child.signalCode === null;
  }

  /**
   * `POST /ipc/<name>` with the session token, read to its last NDJSON line.
   * @param {string} name @param {Record<string, unknown>} args @returns {Promise<CommandAnswer>}
   */
  async command(name, args = {}) {
    const response = await fetch(`${this.origin}/ipc/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quorel-Token": this.token },
      body: JSON.stringify(args),
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${name}: HTTP ${response.status} ${text}`);
    /** @type {CommandAnswer} */
    const answer = { messages: [] };
    for (const line of text.split("\n").filter((l) => l.trim() !== "")) {
      const value = JSON.parse(line);
      if ("channel" in value) answer.messages.push(value);
      else if ("ok" in value) answer.ok = value.ok;
      else answer.error = value.error;
    }
    return answer;
  }

  /**
   * Like `command`, but fails with the command's error text.
   * @param {string} name @param {Record<string, unknown>} args
   */
  async call(name, args = {}) {
    const answer = await this.command(name, args);
    if (answer.error !== undefined) throw new Error(`${name} failed: ${answer.error}`);
    return answer.ok;
  }

  /** Ends the process and removes its data directory; the exit code. */
  async stop() {
    const code = await stopProcess(this.started.child);
    rmSync(this.dataHome, { recursive: true, force: true });
    return code;
  }
}

/** The stand-in endpoint. Its behaviour per request follows the model name (see fake_openai.h). */
export class FakeOpenAi {
  /** @param {Started} started */
  constructor(started) {
    this.started = started;
  }

  /** @returns {Promise<FakeOpenAi>} */
  static async start() {
    const started = await startProcess(path.join(buildDir, "fake-openai"), [], process.env, /^http:\/\/127\.0\.0\.1:\d+$/);
    return new FakeOpenAi(started);
  }

  /** "http://127.0.0.1:<port>" */
  get url() {
    return this.started.url;
  }

  async stop() {
    await stopProcess(this.started.child);
  }
}

/**
 * Points the assistant at the fake endpoint for embeddings and at `chatUrl` (the fake's, unless
 * given) for chat, marked as set up.
 * @param {Reader} reader @param {FakeOpenAi} fake @param {string} chatModel @param {string} [chatUrl]
 */
export async function configureAssistant(reader, fake, chatModel, chatUrl = fake.url) {
  await reader.call("set_settings", {
    settings: {
      chatBaseUrl: chatUrl,
      chatModel,
      embedBackend: "remote",
      embedModel: "nomic-embed-text-v1.5",
      embedBaseUrl: fake.url,
      embedModelRemote: "text-embedding-3-small",
      topK: 6,
      persona: "Explain simply",
      configured: true,
      logLevel: "info",
    },
  });
  await reader.call("set_api_key", { slot: "chat", key: "sk-e2e-chat" });
  await reader.call("set_api_key", { slot: "embed", key: "sk-e2e-embed" });
}
