// Reading a chosen file's bytes: `POST /ipc/fs.read_file` {path} answers the raw bytes
// (application/octet-stream), or an NDJSON error line. A file picked in the browser is read here.
import { pickedFile } from "./dialog";
import { backendUrl, failedResponse, readAnswer } from "./invoke";

export async function readFile(path: string): Promise<Uint8Array<ArrayBuffer>> {
  const picked = pickedFile(path);
  if (picked) return new Uint8Array(await picked.arrayBuffer());
  const response = await fetch(backendUrl("/ipc/fs.read_file"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ path }),
  });
  if (!response.ok || !response.body) return failedResponse(response);
  if (response.headers.get("Content-Type")?.startsWith("application/x-ndjson")) {
    await readAnswer(response.body, new Map());
    throw new Error("fs.read_file answered without bytes");
  }
  return new Uint8Array(await response.arrayBuffer());
}
