// Reading a chosen file's bytes: `POST /ipc/fs.read_file` {path}, with the page's session, answers the raw bytes
// (application/octet-stream), or an NDJSON error line. A file picked in the browser is read here.
import { pickedFile } from "./dialog";
import { backendUrl, CommandError } from "./invoke";
import { NdjsonDecoder } from "./ndjson";
import { sessionHeaders } from "./session";

/** Rejects with the text of an answer that is not the bytes or a stream of lines (401, 403, a broken host). */
async function failedResponse(response: Response): Promise<never> {
  const body = await response.text().catch(() => "");
  throw new CommandError(`HTTP ${response.status}${body ? `: ${body}` : ""}`);
}

/** Reads an NDJSON answer to its last line: the error text, or a complaint that no bytes came. */
async function answerWithoutBytes(response: Response): Promise<never> {
  const decoder = new NdjsonDecoder();
  const text = new Uint8Array(await response.arrayBuffer());
  for (const line of [...decoder.push(text), ...decoder.end()]) {
    if (line.kind === "error") throw new CommandError(line.text);
  }
  throw new CommandError("fs.read_file answered without bytes");
}

export async function readFile(path: string): Promise<Uint8Array<ArrayBuffer>> {
  const picked = pickedFile(path);
  if (picked) return new Uint8Array(await picked.arrayBuffer());
  const response = await fetch(backendUrl("/ipc/fs.read_file"), {
    method: "POST",
    headers: { "Content-Type": "application/json", ...sessionHeaders() },
    body: JSON.stringify({ path }),
  });
  if (!response.ok) return failedResponse(response);
  if (response.headers.get("Content-Type")?.startsWith("application/x-ndjson")) return answerWithoutBytes(response);
  return new Uint8Array(await response.arrayBuffer());
}
