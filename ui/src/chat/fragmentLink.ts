// Links inside the transcript that point into it, such as an answer's footnote references
// ("#user-content-fn-1") and their back links: the page never navigates (platform/links.ts), so
// the transcript scrolls to the target itself.

/** The element of `transcript` that a fragment link ("#id") points to, or null for any other link.
 *  It is looked for from the link's own surroundings outwards: every answer numbers its footnotes
 *  from 1, so the same ids recur in the transcript and the nearest one is the link's own. */
export function fragmentTarget(link: Element, transcript: Element): Element | null {
  const href = link.getAttribute("href");
  if (!href || !href.startsWith("#") || href.length === 1) return null;
  const id = href.slice(1);
  for (let around = link.parentElement; around && transcript.contains(around); around = around.parentElement) {
    for (const candidate of around.querySelectorAll("[id]")) if (candidate.id === id) return candidate;
  }
  return null;
}
