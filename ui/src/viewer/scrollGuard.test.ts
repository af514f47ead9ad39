import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createScrollGuard } from "./scrollGuard";

describe("createScrollGuard", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("guards a scroll until it reaches its target, and no longer", () => {
    const guard = createScrollGuard(800);
    expect(guard.guarding(0)).toBe(false);
    guard.start(5000);
    // A long smooth scroll: every event on the way is the scroll's own, however long it takes.
    for (let offset = 100; offset < 5000; offset += 100) {
      vi.advanceTimersByTime(100);
      expect(guard.guarding(offset), `at ${offset}`).toBe(true);
    }
    expect(guard.guarding(5000), "the event that arrives").toBe(true);
    // The reader's scrolling right after is tracked at once, without a quiet time.
    expect(guard.guarding(5040)).toBe(false);
    expect(guard.target()).toBe(null);
  });

  it.each([
    ["the scroll ends short of its target (scrollend, or the reader took over)", (g: ReturnType<typeof createScrollGuard>) => g.end()],
    ["no scroll event comes at all", () => vi.advanceTimersByTime(800)],
  ])("switches off when %s", (_name, stop) => {
    const guard = createScrollGuard(800);
    guard.start(3000);
    expect(guard.guarding(1000)).toBe(true);
    stop(guard);
    expect(guard.guarding(1100)).toBe(false);
  });

  it("a new start replaces the target; dispose switches it off", () => {
    const guard = createScrollGuard(800);
    guard.start(3000);
    guard.start(800);
    expect(guard.target()).toBe(800);
    guard.dispose();
    expect(guard.guarding(800)).toBe(false);
  });
});
