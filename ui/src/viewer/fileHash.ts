/** The document identity: the SHA-256 of the file's bytes as 64 lowercase hexadecimal digits. */
export async function computeFileHash(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** computeFileHash in a worker of its own, so that a large file's digest does not hold up the
 *  page's thread while the first page is drawn. The bytes are handed over to the worker: read
 *  nothing from them after. */
export function computeFileHashInWorker(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const worker = new Worker(new URL("./fileHash.worker.ts", import.meta.url), { type: "module" });
  return new Promise<string>((resolve, reject) => {
    worker.onmessage = (e: MessageEvent<{ hash: string } | { error: string }>) =>
      "hash" in e.data ? resolve(e.data.hash) : reject(new Error(`Could not hash the file: ${e.data.error}`));
    worker.onerror = (e) => reject(new Error(`Could not hash the file: ${e.message}`));
    worker.postMessage(bytes, [bytes.buffer]);
  }).finally(() => worker.terminate());
}
