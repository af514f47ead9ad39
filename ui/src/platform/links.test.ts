import { describe, expect, it } from "vitest";
import { externalLinkUrl, type LinkClick } from "./links";

const plain: LinkClick = { button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, defaultPrevented: false };

describe("externalLinkUrl", () => {
  it.each<[string, Partial<LinkClick>, string, string, string | null]>([
    ["a new-window https link", {}, "https://example.org/a", "_blank", "https://example.org/a"],
    ["a Ctrl click", { ctrlKey: true }, "http://example.org/", "", "http://example.org/"],
    ["a Shift click on mailto", { shiftKey: true }, "mailto:a@b.c", "", "mailto:a@b.c"],
    ["tel in a new window", {}, "tel:+123", "_blank", "tel:+123"],
    ["a plain click in the same window", {}, "https://example.org/", "", null],
    ["a middle click", { button: 1 }, "https://example.org/", "_blank", null],
    ["a Meta click", { metaKey: true }, "https://example.org/", "_blank", null],
    ["an Alt click", { altKey: true }, "https://example.org/", "_blank", null],
    ["a click already handled", { defaultPrevented: true }, "https://example.org/", "_blank", null],
    ["a file link", {}, "file:///etc/passwd", "_blank", null],
    ["a javascript link", { ctrlKey: true }, "javascript:alert(1)", "", null],
  ])("%s", (_name, click, href, target, expected) => {
    expect(externalLinkUrl({ ...plain, ...click }, href, target)).toBe(expected);
  });
});
