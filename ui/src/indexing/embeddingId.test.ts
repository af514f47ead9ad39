import { describe, expect, it } from "vitest";
import { embeddingIdOf } from "./embeddingId";

describe("embeddingIdOf", () => {
  const local = { embedBackend: "local", embedModel: "bge-small-en-v1.5", embedBaseUrl: null, embedModelRemote: null };
  it.each([
    ["the local model", local, "local:bge-small-en-v1.5"],
    [
      "the remote endpoint, its base URL without trailing slashes",
      { ...local, embedBackend: "remote", embedBaseUrl: "http://127.0.0.1:9/v1//", embedModelRemote: "text-embedding-3-small" },
      "remote:http://127.0.0.1:9/v1/text-embedding-3-small",
    ],
    ["a remote endpoint with nothing set", { ...local, embedBackend: "remote" }, "remote:/"],
    ["\"Remote\" with a capital, which the back end takes for local", { ...local, embedBackend: "Remote", embedBaseUrl: "http://e" }, "local:bge-small-en-v1.5"],
  ])("names %s", (_name, settings, id) => {
    expect(embeddingIdOf(settings)).toBe(id);
  });
});
