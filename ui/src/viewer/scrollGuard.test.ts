import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createScrollGuard } from "./scrollGuard";

describe("createScrollGuard", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("is off until started, and switches off the given time after the start", () => {
    const guard = createScrollGuard(800);
    expect(guard.guarding()).toBe(false);
    guard.start();
    vi.advanceTimersByTime(799);
    guard.start(); // a second start restarts the timer
    vi.advanceTimersByTime(799);
    expect(guard.guarding()).toBe(true);
    vi.advanceTimersByTime(800);
    expect(guard.guarding()).toBe(false);
  });

  it("stays on through a scroll that lasts longer than the time, until it has been quiet that long", () => {
    const guard = createScrollGuard(800);
    guard.start();
    for (let t = 0; t < 3000; t += 100) {
      vi.advanceTimersByTime(100);
      expect(guard.guarding(), `at ${t + 100} ms`).toBe(true);
    }
    vi.advanceTimersByTime(800);
    expect(guard.guarding()).toBe(false);
  });

  it("is not extended by scroll events once off, and dispose switches it off", () => {
    const guard = createScrollGuard(800);
    guard.start();
    vi.advanceTimersByTime(800);
    expect(guard.guarding()).toBe(false);
    guard.start();
    guard.dispose();
    expect(guard.guarding()).toBe(false);
  });
});
