// The interface's dependency rules, checked on the sources: pdf.js is used from src/pdf only,
// the back end is reached through src/platform only, and the logic folders stay free of React.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const root = import.meta.dirname;
const sources = (readdirSync(root, { recursive: true }) as string[])
  .filter((f) => /\.(ts|tsx)$/.test(f) && !/\.test\.ts$/.test(f))
  .map((f) => ({ path: relative(root, join(root, f)), text: readFileSync(join(root, f), "utf8") }));

const offenders = (pattern: RegExp, allowed: (path: string) => boolean) =>
  sources.filter((s) => pattern.test(s.text) && !allowed(s.path)).map((s) => s.path);

describe("dependency rules", () => {
  it("imports pdf.js only in src/pdf", () => {
    expect(offenders(/from "pdfjs-dist/, (p) => p.startsWith("pdf/"))).toEqual([]);
  });

  it("talks HTTP only in src/platform", () => {
    expect(offenders(/\bfetch\(|XMLHttpRequest|WebSocket/, (p) => p.startsWith("platform/"))).toEqual([]);
  });

  it("keeps React out of the logic folders", () => {
    const logic = /^(chat|indexing|settings|viewer|platform|pdf|records)\//;
    const react = /(from|import) "(react|react-dom|react-markdown|react-resizable-panels|zustand|zustand\/react)[/"]/;
    expect(offenders(react, (p) => !logic.test(p))).toEqual([]);
  });
});
