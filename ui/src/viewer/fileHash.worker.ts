// Hashes the bytes it is sent and answers with their document identity, or with the failure.
import { computeFileHash } from "./fileHash";

self.onmessage = async (e: MessageEvent<Uint8Array<ArrayBuffer>>) => {
  try {
    self.postMessage({ hash: await computeFileHash(e.data) });
  } catch (error) {
    self.postMessage({ error: String(error) });
  }
};
