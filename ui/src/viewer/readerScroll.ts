// Whether a scroll of the reader's own (wheel, keys, scrollbar, touch) is under way: from the input
// or the first scroll event that is not ours until the browser reports the scroll's end, or until
// no scroll event has come for `idleMs` (input that scrolled nothing, or an engine without
// scrollend). A scroll of the viewer's own while it runs would cut it short.
export interface ReaderScroll {
  /** The reader's input or a scroll event not of the viewer's own. */
  moved(): void;
  /** The browser reports the end of a scroll. */
  ended(): void;
  active(): boolean;
  dispose(): void;
}

export function createReaderScroll(idleMs: number, onEnd: () => void): ReaderScroll {
  let active = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const end = () => {
    clearTimeout(timer);
    if (!active) return;
    active = false;
    onEnd();
  };
  return {
    moved() {
      active = true;
      clearTimeout(timer);
      timer = setTimeout(end, idleMs);
    },
    ended: end,
    active: () => active,
    dispose() {
      clearTimeout(timer);
      active = false;
    },
  };
}
