// The transcript's updates, gathered so that the page paints words in progress at most once per
// `PARTIAL_PAINT_MS`: each partial word would otherwise repaint the page (and wake the web and UI
// processes) several times a second per channel. A final update (and a withdrawn turn) goes to
// the page at once, with the partials held before it, in one paint.
//
// Usage:
//   const gather = createPartialGather((turns) => store.update((list) => turns.reduce(applyTurn, list)));
//   gather.push(parseTurn(payload));
//   gather.flush();  // when the page goes: what is held is given at once

import type { TranscriptTurn } from "./transcript";

/** The longest a word in progress waits for its paint. */
export const PARTIAL_PAINT_MS = 150;

export interface PartialGather {
  /** Takes one update (null: a malformed one, dropped). */
  push(turn: TranscriptTurn | null): void;
  /** Gives what is held at once. */
  flush(): void;
  /** Forgets what is held (the transcript was cleared). */
  discard(): void;
}

export interface GatherTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const windowTimers: GatherTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Gathers updates for `apply`, which receives them in arrival order (the latest partial of each turn). */
export function createPartialGather(
  apply: (turns: readonly TranscriptTurn[]) => void,
  delayMs = PARTIAL_PAINT_MS,
  timers: GatherTimers = windowTimers,
): PartialGather {
  // Held partials by turn: a newer partial of a turn replaces the older one in its place.
  const held = new Map<string, TranscriptTurn>();
  let timer: unknown = null;
  const flush = (extra: TranscriptTurn | null) => {
    if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
    const turns = [...held.values()];
    held.clear();
    if (extra) turns.push(extra);
    if (turns.length > 0) apply(turns);
  };
  return {
    push(turn) {
      if (!turn) return;
      if (turn.isFinal) {
        flush(turn);
        return;
      }
      held.delete(turn.turnId);
      held.set(turn.turnId, turn);
      if (timer === null) timer = timers.setTimeout(() => flush(null), delayMs);
    },
    flush: () => flush(null),
    discard() {
      held.clear();
      flush(null);
    },
  };
}
