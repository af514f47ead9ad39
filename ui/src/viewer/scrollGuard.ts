// The guard that keeps a programmatic scroll from moving the current page. It is on from
// `start` until `ms` have passed without a scroll event: a smooth scroll longer than `ms` keeps
// it on to its end, however long it takes.
export interface ScrollGuard {
  /** Switches the guard on as a programmatic scroll starts. */
  start(): void;
  /** Called on every scroll event; true while the guard is on (and then keeps it on). */
  guarding(): boolean;
  /** Cancels the pending timer. */
  dispose(): void;
}

export function createScrollGuard(ms: number): ScrollGuard {
  let on = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const restart = () => {
    clearTimeout(timer);
    timer = setTimeout(() => (on = false), ms);
  };
  return {
    start() {
      on = true;
      restart();
    },
    guarding() {
      if (on) restart();
      return on;
    },
    dispose() {
      clearTimeout(timer);
      on = false;
    },
  };
}
