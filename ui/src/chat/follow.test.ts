import { describe, expect, it } from "vitest";
import { followsAfterScroll } from "./follow";

describe("followsAfterScroll", () => {
  // A 400-px view over a transcript the panel last scrolled to 600 (its end when 1000 high).
  it.each<[string, number, number, boolean, boolean]>([
    ["at the end", 600, 1000, false, true],
    ["within the slack of the end", 597, 1000, false, true],
    ["where the panel put it, after the answer grew", 600, 1300, true, true],
    ["scrolled up by the reader", 450, 1000, true, false],
    ["scrolled up, then down again short of the end", 650, 1300, false, false],
    ["back at the end after scrolling up", 900, 1300, false, true],
  ])("%s", (_name, scrollTop, scrollHeight, following, expected) => {
    expect(followsAfterScroll({ scrollTop, scrollHeight, clientHeight: 400 }, 600, following)).toBe(expected);
  });
});
