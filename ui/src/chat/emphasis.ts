// Emphasis clean-up of answer text before it is rendered as Markdown. Models often put blanks or
// line breaks just inside emphasis markers, or leave a marker open while the answer streams;
// Markdown then shows the asterisks themselves. One pass rewrites each marked piece so that it
// renders, and drops markers that enclose nothing or that end the text received so far.

function rewrite(inner: string, marker: string): string {
  const lines = inner
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
  return lines.map((l) => `${marker}${l}${marker}`).join(" ");
}

/** The position of the next asterisk at or after `from` with no asterisk beside it, or -1. */
function nextLoneAsterisk(text: string, from: number): number {
  for (let i = from; i < text.length; i++) {
    if (text[i] === "*" && text[i - 1] !== "*" && text[i + 1] !== "*") return i;
  }
  return -1;
}

export function normalizeEmphasis(text: string): string {
  let out = "";
  let i = 0;
  while (i < text.length) {
    if (text[i] !== "*") {
      out += text[i++];
      continue;
    }
    const marker = text[i + 1] === "*" ? "**" : "*";
    const open = i + marker.length;
    const close = marker === "**" ? text.indexOf("**", open) : nextLoneAsterisk(text, open);
    if (close < 0) {
      if (open < text.length) out += marker;
      i = open;
      continue;
    }
    // An empty or blank inner text drops both markers; rewrite() then yields "".
    out += rewrite(text.slice(open, close).trim(), marker);
    i = close + marker.length;
  }
  return out;
}
