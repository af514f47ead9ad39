// The open modals and which one holds the focus. The topmost holds it: everything outside its
// overlay is inert (no clicks, no focus, no find), Tab and Shift+Tab cycle through its controls and
// Esc cancels it. When it closes, the modal below takes the hold (or the page is live again) and
// the focus goes back to where it was before it opened.

interface Hold {
  overlay: HTMLElement;
  card: HTMLElement;
  cancel: () => void;
}

const holds: Hold[] = [];
/** The elements this module made inert, to be made live again (and no others). */
let madeInert: HTMLElement[] = [];

const CANDIDATES = "a[href], button, input, select, textarea, [tabindex]";

function controlsOf(card: HTMLElement): HTMLElement[] {
  return [...card.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (el) => el.tabIndex >= 0 && !el.matches(":disabled") && el.getClientRects().length > 0,
  );
}

/** Every element outside the overlay: the siblings of it and of each of its ancestors. */
function outside(overlay: HTMLElement): HTMLElement[] {
  const found: HTMLElement[] = [];
  for (let node: HTMLElement = overlay; node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling !== node && sibling instanceof HTMLElement) found.push(sibling);
    }
  }
  return found;
}

function applyInert(): void {
  const top = holds[holds.length - 1];
  const next = top ? outside(top.overlay).filter((el) => !el.inert || madeInert.includes(el)) : [];
  for (const el of madeInert) if (!next.includes(el)) el.inert = false;
  for (const el of next) el.inert = true;
  madeInert = next;
}

function onKeyDown(event: KeyboardEvent): void {
  const top = holds[holds.length - 1];
  if (!top || event.defaultPrevented || event.isComposing) return;
  if (event.key === "Escape") {
    event.preventDefault();
    top.cancel();
    return;
  }
  if (event.key !== "Tab") return;
  event.preventDefault();
  const controls = controlsOf(top.card);
  if (controls.length === 0) return top.card.focus();
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const last = controls.length - 1;
  const next = event.shiftKey ? (at <= 0 ? last : at - 1) : at === -1 || at === last ? 0 : at + 1;
  controls[next].focus();
}

/** Gives the focus to a modal that has just opened; the function returned ends its hold. */
export function holdFocus(overlay: HTMLElement, card: HTMLElement, cancel: () => void): () => void {
  const hold: Hold = { overlay, card, cancel };
  const before = document.activeElement;
  holds.push(hold);
  if (holds.length === 1) document.addEventListener("keydown", onKeyDown, true);
  applyInert();
  card.focus();
  return () => {
    holds.splice(holds.indexOf(hold), 1);
    if (holds.length === 0) document.removeEventListener("keydown", onKeyDown, true);
    applyInert();
    const focus = document.activeElement;
    if ((focus === null || focus === document.body || card.contains(focus)) && before instanceof HTMLElement) {
      before.focus();
    }
  };
}
