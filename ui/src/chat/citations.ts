/** The numbers an answer cites as "[n]", each once, ascending. */
export function parseCitations(text: string): number[] {
  const numbers = new Set<number>();
  for (const match of text.matchAll(/\[(\d+)\]/g)) numbers.add(Number(match[1]));
  return [...numbers].sort((a, b) => a - b);
}
