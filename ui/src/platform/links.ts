// Links that leave the reader: a primary-button click on an http, https, mailto or tel link that
// opens a new window (target "_blank", or a Ctrl or Shift click) goes to the system's handler;
// no other click on a link navigates the web view.
import { openUrl } from "./opener";

const EXTERNAL_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

export interface LinkClick {
  button: number;
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  defaultPrevented: boolean;
}

/** The URL to open externally for this click on a link, or null to let the web view handle it. */
export function externalLinkUrl(click: LinkClick, href: string, target: string): string | null {
  if (click.button !== 0 || click.metaKey || click.altKey || click.defaultPrevented) return null;
  if (target !== "_blank" && !click.ctrlKey && !click.shiftKey) return null;
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  return EXTERNAL_SCHEMES.has(url.protocol) ? url.href : null;
}

/** Watches the page's clicks; installed once at start. A link never navigates the page itself,
 *  which would drop the open document and the transcript: a click either goes to the system's
 *  handler or does nothing. */
export function installLinkHandler(doc: Document): void {
  doc.addEventListener("click", (event) => {
    const anchor = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!anchor) return;
    const url = externalLinkUrl(event, anchor.href, anchor.target);
    event.preventDefault();
    if (url !== null) openUrl(url).catch((e) => console.error("Failed to open link:", e));
  });
}
