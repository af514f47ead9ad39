/** The input grows with its text up to this height, then scrolls. */
const INPUT_MAX_HEIGHT = 120;

/** Fits the text area's height to its text. */
export function autosizeInput(input: HTMLTextAreaElement): void {
  input.style.height = "auto";
  if (input.scrollHeight > INPUT_MAX_HEIGHT) {
    input.style.height = `${INPUT_MAX_HEIGHT}px`;
    input.style.overflowY = "auto";
  } else {
    input.style.height = `${input.scrollHeight}px`;
    input.style.overflowY = "hidden";
  }
}
