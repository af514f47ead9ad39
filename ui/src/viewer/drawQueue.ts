// The pages' drawing work, one piece at a time. A piece (a page's canvas, or its text layer) starts
// in a task of its own, never in the task that asked for it (a zoom's click, a scroll), and only
// once the piece before it has ended: the library paints a canvas in short slices between frames,
// but pages drawn side by side put one slice of each into the same frame, and their new canvases
// are allocated and composited in the same task.

/** A piece of drawing; it has ended when its promise settles. */
export type DrawWork = () => Promise<unknown>;

export interface DrawQueue {
  /** Queues the work; the lowest `urgency()` (asked when the next piece is chosen) goes first, and
   *  among equals the first queued. Returns a withdrawal, which stops the work from starting (not
   *  one already under way: its owner cancels that). */
  add(urgency: () => number, work: DrawWork): () => void;
}

interface Entry {
  urgency: () => number;
  work: DrawWork;
}

/** `later` runs its callback in a task of its own. */
export function createDrawQueue(later: (run: () => void) => void = (run) => setTimeout(run, 0)): DrawQueue {
  const waiting: Entry[] = [];
  let busy = false;

  const next = () => {
    if (busy || waiting.length === 0) return;
    busy = true;
    later(() => {
      let best = -1;
      let bestUrgency = Infinity;
      waiting.forEach((entry, i) => {
        const urgency = entry.urgency();
        if (best < 0 || urgency < bestUrgency) [best, bestUrgency] = [i, urgency];
      });
      if (best < 0) {
        busy = false;
        return;
      }
      const [entry] = waiting.splice(best, 1);
      const done = () => {
        busy = false;
        next();
      };
      // A piece that fails has ended as well; its owner reports the failure.
      Promise.resolve()
        .then(entry.work)
        .then(done, done);
    });
  };

  return {
    add(urgency, work) {
      const entry = { urgency, work };
      waiting.push(entry);
      next();
      return () => {
        const i = waiting.indexOf(entry);
        if (i >= 0) waiting.splice(i, 1);
      };
    },
  };
}
