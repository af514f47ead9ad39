// The guard that keeps a programmatic scroll from moving the current page. It is on from `start`
// until the column reaches the scroll's target, until the browser reports the scroll's end
// (`end`, on scrollend, or when the reader takes over with wheel, keys or pointer), or until no
// scroll event has come for `idleMs` (a scroll to where the column already is sends none). Scroll
// events of the reader's own never keep it on.
export interface ScrollGuard {
  /** Switches the guard on as a programmatic scroll towards `target` starts. */
  start(target: number): void;
  /** Called with the column's offset on every scroll event; true while the guard is on. The
   *  event that reaches the target is the scroll's own and still counts as guarded. */
  guarding(offset: number): boolean;
  /** The scroll has ended or was taken over. */
  end(): void;
  /** The target of the scroll in progress, or null when the guard is off. */
  target(): number | null;
  dispose(): void;
}

/** Offsets this close to the target count as reached (scroll offsets are rounded to pixels). */
const REACHED_PX = 1;

export function createScrollGuard(idleMs: number): ScrollGuard {
  let target: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const off = () => {
    clearTimeout(timer);
    target = null;
  };
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(off, idleMs);
  };
  return {
    start(to) {
      target = to;
      arm();
    },
    guarding(offset) {
      if (target === null) return false;
      if (Math.abs(offset - target) <= REACHED_PX) off();
      else arm();
      return true;
    },
    end: off,
    target: () => target,
    dispose: off,
  };
}
