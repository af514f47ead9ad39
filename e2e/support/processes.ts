// The two processes the browser tests talk to: the reader itself (build/quorel-pdf, headless, in a
// fresh data directory) and the stand-in OpenAI-compatible endpoint (build/fake-openai). Each
// prints one URL line on standard output before it serves; both are ended with SIGTERM.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
/** The build folder holding the executables; QUOREL_BUILD_DIR overrides build/. */
export const buildDir = process.env.QUOREL_BUILD_DIR ?? path.join(repoRoot, "build");
export const testdataDir = path.resolve(repoRoot, "../shared/testdata");
export const pdfPath = (name: string) => path.join(testdataDir, "pdfs", name);

/** How long a process may take to print its URL line. */
const START_LIMIT_MS = 15_000;
/** How long a process may take to end after SIGTERM before it is killed. */
const STOP_LIMIT_MS = 5_000;

interface Started {
  child: ChildProcess;
  url: string;
  stderr: () => string;
}

function startProcess(executable: string, args: string[], env: NodeJS.ProcessEnv, urlLine: RegExp): Promise<Started> {
  const child = spawn(executable, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (text: string) => (stderr += text));
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    const timer = setTimeout(() => fail(`printed no URL line within ${START_LIMIT_MS} ms`), START_LIMIT_MS);
    const fail = (why: string) => {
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

/** Sends SIGTERM and waits for the end; the exit code, or null when it had to be killed. */
function stopProcess(child: ChildProcess): Promise<number | null> {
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

/** One answer of a command call: the channel messages in order, then `ok` or `error`. */
export interface CommandAnswer {
  messages: { channel: number; message: unknown }[];
  ok?: unknown;
  error?: string;
}

export class Reader {
  private constructor(
    private readonly started: Started,
    readonly dataHome: string,
  ) {}

  /** Starts the reader headless in a fresh XDG_DATA_HOME. */
  static async start(): Promise<Reader> {
    const dataHome = mkdtempSync(path.join(tmpdir(), "quorel-e2e-"));
    const env = { ...process.env, QUOREL_SHELL: "headless", XDG_DATA_HOME: dataHome };
    const started = await startProcess(
      path.join(buildDir, "quorel-pdf"),
      [],
      env,
      /^http:\/\/127\.0\.0\.1:\d+\/launch\?token=[0-9a-f]{64}$/,
    );
    return new Reader(started, dataHome);
  }

  /** "http://127.0.0.1:<port>/launch?token=<token>" */
  get launchUrl(): string {
    return this.started.url;
  }
  get origin(): string {
    return new URL(this.started.url).origin;
  }
  get token(): string {
    return new URL(this.started.url).searchParams.get("token")!;
  }
  /** What the reader wrote on standard error so far (its log lines). */
  get log(): string {
    return this.started.stderr();
  }
  /** Whether the process still runs (a crash ends it). */
  get running(): boolean {
    return this.started.child.exitCode === null && this.started.child.signalCode === null;
  }

  /** `POST /ipc/<name>` with the session token, read to its last NDJSON line. */
  async command(name: string, args: Record<string, unknown> = {}): Promise<CommandAnswer> {
    const response = await fetch(`${this.origin}/ipc/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quorel-Token": this.token },
      body: JSON.stringify(args),
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${name}: HTTP ${response.status} ${text}`);
    const answer: CommandAnswer = { messages: [] };
    for (const line of text.split("\n").filter((l) => l.trim() !== "")) {
      const value = JSON.parse(line);
      if ("channel" in value) answer.messages.push(value);
      else if ("ok" in value) answer.ok = value.ok;
      else answer.error = value.error;
    }
    return answer;
  }

  /** Like `command`, but fails the test with the command's error text. */
  async call(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const answer = await this.command(name, args);
    if (answer.error !== undefined) throw new Error(`${name} failed: ${answer.error}`);
    return answer.ok;
  }

  /** Ends the process and removes its data directory; the exit code. */
  async stop(): Promise<number | null> {
    const code = await stopProcess(this.started.child);
    rmSync(this.dataHome, { recursive: true, force: true });
    return code;
  }
}

/** The stand-in endpoint. Its behaviour per request follows the model name (see fake_openai.h). */
export class FakeOpenAi {
  private constructor(private readonly started: Started) {}

  static async start(): Promise<FakeOpenAi> {
    const started = await startProcess(path.join(buildDir, "fake-openai"), [], process.env, /^http:\/\/127\.0\.0\.1:\d+$/);
    return new FakeOpenAi(started);
  }

  /** "http://127.0.0.1:<port>" */
  get url(): string {
    return this.started.url;
  }

  async stop(): Promise<void> {
    await stopProcess(this.started.child);
  }
}

/** Points the assistant at the fake endpoint for chat and embeddings, marked as set up. */
export async function configureAssistant(reader: Reader, fake: FakeOpenAi, chatModel: string): Promise<void> {
  await reader.call("set_settings", {
    settings: {
      chatBaseUrl: fake.url,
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
