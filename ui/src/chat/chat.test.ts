import { describe, expect, it } from "vitest";
import { parseCitations } from "./citations";
import { normalizeEmphasis } from "./emphasis";

describe("parseCitations", () => {
  it.each<[string, number[]]>([
    ["First [2], then [10], then [2] again and [1].", [1, 2, 10]],
    ["No markers here.", []],
    ["Letters [a], lists [1, 2], empty [] and [ 3] are no citations.", []],
    ["Adjacent [3][4] and nested [[5]]", [3, 4, 5]],
    ["Leading zeros [07] spell seven", [7]],
  ])("%s", (text, expected) => {
    expect(parseCitations(text)).toEqual(expected);
  });
});

describe("normalizeEmphasis", () => {
  it.each<[string, string, string]>([
    ["a word between pairs stays", "a **bold** word", "a **bold** word"],
    ["blanks inside the pairs are dropped", "a ** bold ** word", "a **bold** word"],
    ["four asterisks disappear", "a****b", "ab"],
    ["a blank-only pair disappears with its inside", "a **   ** b", "a  b"],
    ["an unclosed pair at the end disappears", "streaming **", "streaming "],
    ["an unclosed pair inside stays", "2 ** 3 is 8", "2 ** 3 is 8"],
    ["bold over two lines becomes two pieces on one line", "**first\nsecond**", "**first** **second**"],
    ["blank lines inside bold are dropped", "** one \n\n two **!", "**one** **two**!"],
    ["single asterisks get the same treatment", "an * italic * word", "an *italic* word"],
    ["two list-like lines become one", "* apple\n* banana", "*apple* banana"],
    ["a lone asterisk at the end disappears", "almost *", "almost "],
    ["a lone asterisk inside with no partner stays", "5 * 3", "5 * 3"],
    ["a single asterisk skips doubled ones to find its partner", "*a **b** c*", "*a **b** c*"],
    ["plain text is copied", "no markers [1]", "no markers [1]"],
  ])("%s", (_name, input, expected) => {
    expect(normalizeEmphasis(input)).toBe(expected);
  });
});
