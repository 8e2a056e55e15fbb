// The root's poll loop, apart from the view so that its timing can be tested with fake timers.
// One poll at a time, each timed from the end of the one before; a failure doubles the delay up
// to 30 s and a success brings it back to 3 s. Once stopped, a poll still in flight changes nothing.

export const POLL_DELAY_MS = 3_000;
export const POLL_MAX_DELAY_MS = 30_000;

export interface PollState {
  activeId: string | null;
  viewKind: string;
  notifSound: string | null; // null until the settings have been read
}

export interface PollDeps {
  poll(): Promise<number>;
  markRead(id: string): Promise<unknown>;
  refreshAll(): void;
  playSound(id: string): void;
  // Read at the moment each cycle needs it, so that changes never restart the loop.
  current(): PollState;
  setOffline(offline: boolean): void;
}

export function nextDelay(delay: number, ok: boolean): number {
  return ok ? POLL_DELAY_MS : Math.min(delay * 2, POLL_MAX_DELAY_MS);
}

// Starts the loop; the returned function stops it.
export function startPollLoop(deps: PollDeps): () => void {
  let stopped = false;
  let delay = POLL_DELAY_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const cycle = async () => {
    timer = undefined;
    let ok = true;
    try {
      const n = await deps.poll();
      if (stopped) return;
      deps.setOffline(false);
      if (n > 0) deps.playSound(deps.current().notifSound ?? "splat1");
      const { activeId, viewKind } = deps.current();
      if (activeId !== null && viewKind === "chat") {
        await deps.markRead(activeId);
        if (stopped) return;
      }
    } catch {
      if (stopped) return;
      ok = false;
    }
    if (!ok) deps.setOffline(true);
    delay = nextDelay(delay, ok);
    if (ok) deps.refreshAll();
    timer = setTimeout(cycle, delay);
  };

  timer = setTimeout(cycle, delay);
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
}

// Applies the answers of one kind of read in the order the reads were asked for: an answer that
// arrives after the answer of a later read is dropped. Each call resolves with the answer it
// applied, or null when it was dropped; a failed read rejects and applies nothing.
export function latestOnly<T>(): (read: Promise<T>, apply: (value: T) => void) => Promise<T | null> {
  let asked = 0;
  let applied = 0;
  return async (read, apply) => {
    const seq = ++asked;
    const value = await read;
    if (seq < applied) return null;
    applied = seq;
    apply(value);
    return value;
  };
}
