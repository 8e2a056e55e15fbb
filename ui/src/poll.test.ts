import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { latestOnly, nextDelay, startPollLoop, type PollDeps, type PollState } from "./poll";

// A scripted native side: each poll answers from the queue (a number, or "fail"), after `latency` ms.
function harness(answers: Array<number | "fail">, opts: { latency?: number; markReadFails?: boolean[] } = {}) {
  const latency = opts.latency ?? 0;
  const events: Array<{ t: number; what: string }> = [];
  const state: PollState = { activeId: null, viewKind: "newchat", notifSound: "splat2" };
  let inFlight = 0;
  let maxInFlight = 0;
  let markReads = 0;
  const start = Date.now();
  const log = (what: string) => events.push({ t: Date.now() - start, what });
  const deps: PollDeps = {
    poll: () => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      log("poll");
      const a = answers.shift() ?? 0;
      return new Promise((resolve, reject) => {
        const end = () => {
          inFlight--;
          log(`end ${a}`);
          if (a === "fail") reject(new Error("relay unreachable"));
          else resolve(a);
        };
        if (latency === 0) end();
        else setTimeout(end, latency);
      });
    },
    markRead: (id) => {
      log(`markRead ${id}`);
      const fail = opts.markReadFails?.[markReads++] ?? false;
      return fail ? Promise.reject(new Error("no")) : Promise.resolve(null);
    },
    refreshAll: () => log("refresh"),
    playSound: (id) => log(`sound ${id}`),
    current: () => state,
    setOffline: (o) => log(o ? "offline" : "online"),
  };
  return { deps, events, state, maxInFlight: () => maxInFlight, polls: () => events.filter((e) => e.what === "poll") };
}

describe("poll loop", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it("first poll 3 s after the start, each timed from the end of the one before", async () => {
    const h = harness([0, 0, 0], { latency: 500 });
    const stop = startPollLoop(h.deps);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(h.polls()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.polls().map((e) => e.t)).toEqual([3_000]);
    await vi.advanceTimersByTimeAsync(7_000);
    expect(h.polls().map((e) => e.t)).toEqual([3_000, 6_500, 10_000]);
    expect(h.maxInFlight()).toBe(1);
    stop();
  });

  it("doubles the delay after each failure up to 30 s, and one success brings 3 s back", async () => {
    const h = harness(["fail", "fail", "fail", "fail", "fail", "fail", 0, 0]);
    const stop = startPollLoop(h.deps);
    await vi.advanceTimersByTimeAsync(200_000);
    const times = h.polls().map((e) => e.t);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(times[0]).toBe(3_000);
    expect(gaps.slice(0, 7)).toEqual([6_000, 12_000, 24_000, 30_000, 30_000, 30_000, 3_000]);
    stop();
    expect(nextDelay(3_000, false)).toBe(6_000);
    expect(nextDelay(24_000, false)).toBe(30_000);
    expect(nextDelay(30_000, true)).toBe(3_000);
  });

  it("raises the strip from the first failure until the next success, re-reading only after success", async () => {
    const h = harness(["fail", "fail", 0]);
    const stop = startPollLoop(h.deps);
    await vi.advanceTimersByTimeAsync(3_000 + 6_000 + 12_000);
    expect(h.events.map((e) => e.what)).toEqual(["poll", "end fail", "offline", "poll", "end fail", "offline", "poll", "end 0", "online", "refresh"]);
    stop();
  });

  it("plays one sound for new items, with the current setting, and none for 0", async () => {
    const h = harness([5, 0, 1, 2]);
    const stop = startPollLoop(h.deps);
    await vi.advanceTimersByTimeAsync(3_000);
    h.state.notifSound = null; // settings not read yet
    await vi.advanceTimersByTimeAsync(3_000);
    await vi.advanceTimersByTimeAsync(3_000);
    h.state.notifSound = "none";
    await vi.advanceTimersByTimeAsync(3_000);
    expect(h.events.filter((e) => e.what.startsWith("sound")).map((e) => e.what)).toEqual([
      "sound splat2",
      "sound splat1",
      "sound none",
    ]);
    stop();
  });

  it("marks the open conversation read only in the chat view; a failed mark counts as a failed poll", async () => {
    const h = harness([0, 0, 0], { markReadFails: [true, false] });
    h.state.activeId = "c1";
    h.state.viewKind = "settings";
    const stop = startPollLoop(h.deps);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(h.events.some((e) => e.what.startsWith("markRead"))).toBe(false);
    h.state.viewKind = "chat";
    await vi.advanceTimersByTimeAsync(3_000);
    // failed mark: offline, no re-read in that cycle, delay doubled
    expect(h.events.slice(-4).map((e) => e.what)).toEqual(["end 0", "online", "markRead c1", "offline"]);
    expect(h.events.filter((e) => e.what === "refresh")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5_999);
    expect(h.polls()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.polls()).toHaveLength(3);
    expect(h.events.slice(-4).map((e) => e.what)).toEqual(["end 0", "online", "markRead c1", "refresh"]);
    stop();
  });

  it("once stopped, a poll in flight changes nothing and starts no timer", async () => {
    const h = harness([3, 0], { latency: 1_000 });
    const stop = startPollLoop(h.deps);
    await vi.advanceTimersByTimeAsync(3_500);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.events.map((e) => e.what)).toEqual(["poll", "end 3"]);
  });

  it("stopping before the first poll cancels it", async () => {
    const h = harness([0]);
    startPollLoop(h.deps)();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.events).toEqual([]);
  });
});

describe("latestOnly", () => {
  it("applies answers in the order the reads were asked for, dropping one overtaken by a later read", async () => {
    const apply = latestOnly<string>();
    const shown: string[] = [];
    const answers: Array<(v: string) => void> = [];
    const read = () => new Promise<string>((r) => answers.push(r));
    const first = apply(read(), (v) => shown.push(v));
    const second = apply(read(), (v) => shown.push(v));
    const third = apply(read(), (v) => shown.push(v));
    answers[1]("second");
    expect(await second).toBe("second");
    answers[0]("first");
    expect(await first).toBeNull();
    answers[2]("third");
    expect(await third).toBe("third");
    expect(shown).toEqual(["second", "third"]);
  });

  it("applies nothing for a failed read, and a later answer still counts", async () => {
    const apply = latestOnly<number>();
    const shown: number[] = [];
    await expect(apply(Promise.reject(new Error("gone")), (v) => shown.push(v))).rejects.toThrow("gone");
    expect(await apply(Promise.resolve(2), (v) => shown.push(v))).toBe(2);
    expect(shown).toEqual([2]);
  });
});
