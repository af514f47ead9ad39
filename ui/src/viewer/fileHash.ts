/** The document identity: the SHA-256 of the file's bytes as 64 lowercase hexadecimal digits. */
export async function computeFileHash(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}
