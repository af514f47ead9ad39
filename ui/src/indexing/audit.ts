import type { PageExtraction } from "../records/records";

/** The audit text of an extraction: per page a "--- Page n ---" header and its lines, the pages'
 *  blocks separated by one line feed. */
export function buildAuditText(pages: readonly PageExtraction[]): string {
  return pages
    .map((p) => `--- Page ${p.page} ---\n${p.spans.map((s) => s.text).join("")}`)
    .join("\n");
}
