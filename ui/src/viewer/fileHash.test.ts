import { expect, it } from "vitest";
import { computeFileHash } from "./fileHash";

it("computes the identity as lowercase hex SHA-256 of the bytes", async () => {
  expect(await computeFileHash(new TextEncoder().encode("abc"))).toBe(
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  );
});
