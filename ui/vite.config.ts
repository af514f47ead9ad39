import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { cpSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// pdf.js loads CMaps (needed to extract text of CID-keyed CJK fonts) and the standard font data
// at run time by URL, so both folders ship beside the bundle.
const pdfjsDir = resolve(dirname(fileURLToPath(import.meta.url)), "node_modules/pdfjs-dist");
const pdfjsDataFolders = ["cmaps", "standard_fonts"];

function pdfjsData(): Plugin {
  let outDir = "";
  return {
    name: "pdfjs-data",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      for (const folder of pdfjsDataFolders) {
        cpSync(resolve(pdfjsDir, folder), resolve(outDir, "pdfjs", folder), { recursive: true });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), pdfjsData()],
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 4096 },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
