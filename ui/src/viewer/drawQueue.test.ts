import { describe, expect, it } from "vitest";
import { createDrawQueue } from "./drawQueue";

/** A queue whose tasks run only when the test says so, and work that ends when the test says so. */
function harness() {
  const tasks: (() => void)[] = [];
  const queue = createDrawQueue((run) => tasks.push(run));
  const log: string[] = [];
  const ends = new Map<string, { resolve(): void; reject(e: Error): void }>();
  const work = (name: string) => () =>
    new Promise<void>((resolve, reject) => {
      log.push(name);
      ends.set(name, { resolve, reject });
    });
  /** Runs the queued tasks, and the promise reactions they start. */
  const runTasks = async () => {
    while (tasks.length) tasks.shift()!();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const finish = async (name: string, failed = false) => {
    if (failed) ends.get(name)!.reject(new Error(name));
    else ends.get(name)!.resolve();
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await runTasks();
  };
  return { queue, log, work, runTasks, finish };
}

describe("createDrawQueue", () => {
  it("starts nothing in the task that asks, then one piece at a time", async () => {
    const h = harness();
    h.queue.add(() => 0, h.work("a"));
    h.queue.add(() => 0, h.work("b"));
    expect(h.log).toEqual([]);
    await h.runTasks();
    expect(h.log).toEqual(["a"]);
    await h.runTasks();
    expect(h.log, "b waits until a has ended").toEqual(["a"]);
    await h.finish("a");
    expect(h.log).toEqual(["a", "b"]);
  });

  it("picks the lowest urgency as it is when the next piece is chosen, the first queued among equals", async () => {
    const h = harness();
    let cUrgency = 5;
    h.queue.add(() => 0, h.work("first"));
    await h.runTasks();
    h.queue.add(() => 2, h.work("near"));
    h.queue.add(() => 1, h.work("visible"));
    h.queue.add(() => cUrgency, h.work("later visible"));
    h.queue.add(() => 1, h.work("visible too"));
    cUrgency = 0;
    await h.finish("first");
    await h.finish("later visible");
    await h.finish("visible");
    await h.finish("visible too");
    expect(h.log).toEqual(["first", "later visible", "visible", "visible too", "near"]);
  });

  it("a withdrawn piece never starts; a failed one lets the next start", async () => {
    const h = harness();
    h.queue.add(() => 0, h.work("a"));
    const withdraw = h.queue.add(() => 0, h.work("gone"));
    h.queue.add(() => 0, h.work("c"));
    await h.runTasks();
    withdraw();
    await h.finish("a", true);
    expect(h.log).toEqual(["a", "c"]);
  });

  it("goes on after everything queued was withdrawn before its task ran", async () => {
    const h = harness();
    h.queue.add(() => 0, h.work("gone"))();
    await h.runTasks();
    h.queue.add(() => 0, h.work("b"));
    await h.runTasks();
    expect(h.log).toEqual(["b"]);
  });
});
