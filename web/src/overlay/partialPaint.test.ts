// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createPartialGather, type GatherTimers } from "./partialPaint";
import type { TranscriptTurn } from "./transcript";

function turn(turnId: string, text: string, isFinal = false): TranscriptTurn {
  return { turnId, speaker: "them", text, isFinal, startMs: 0, endMs: 0 };
}

// A clock the test moves by hand: timers fire when it passes their time.
function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; fn: () => void }>();
  const timers: GatherTimers = {
    setTimeout(fn, ms) {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(handle) {
      pending.delete(handle as number);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, t] of [...pending]) {
      if (t.at <= now) {
        pending.delete(id);
        t.fn();
      }
    }
  };
  return { timers, advance, armed: () => pending.size };
}

describe("createPartialGather", () => {
  type Step = ["push", TranscriptTurn | null] | ["wait", number] | ["flush"] | ["discard"];
  const cases: { name: string; steps: Step[]; applied: string[][]; stillHeld?: boolean }[] = [
    {
      name: "partials of one turn within the interval are one paint of the latest",
      steps: [["push", turn("a", "he")], ["push", turn("a", "hel")], ["wait", 100], ["push", turn("a", "hello")], ["wait", 50]],
      applied: [["a:hello"]],
    },
    {
      name: "a final goes at once, with the partials held before it",
      steps: [["push", turn("a", "he")], ["push", turn("b", "yo")], ["push", turn("a", "hello", true)]],
      applied: [["a:he", "b:yo", "a:hello!"]],
    },
    {
      name: "a withdrawn turn (final, empty) goes at once",
      steps: [["push", turn("a", "", true)]],
      applied: [["a:!"]],
    },
    {
      name: "a partial after the paint waits for the next interval",
      steps: [["push", turn("a", "he")], ["wait", 150], ["push", turn("a", "hel")], ["wait", 149]],
      applied: [["a:he"]],
      stillHeld: true,
    },
    {
      name: "a malformed update is dropped",
      steps: [["push", null], ["wait", 500]],
      applied: [],
    },
    {
      name: "flush gives what is held at once",
      steps: [["push", turn("a", "he")], ["flush"], ["wait", 500]],
      applied: [["a:he"]],
    },
    {
      name: "discard forgets what is held",
      steps: [["push", turn("a", "he")], ["discard"], ["wait", 500]],
      applied: [],
    },
  ];
  it.each(cases)("$name", ({ steps, applied, stillHeld = false }) => {
    const { timers, advance, armed } = manualTimers();
    const got: string[][] = [];
    const gather = createPartialGather((turns) => got.push(turns.map((t) => `${t.turnId}:${t.text}${t.isFinal ? "!" : ""}`)), 150, timers);
    for (const step of steps) {
      if (step[0] === "push") gather.push(step[1]);
      else if (step[0] === "wait") advance(step[1]);
      else if (step[0] === "flush") gather.flush();
      else gather.discard();
    }
    expect(got).toEqual(applied);
    // A timer is armed exactly while something is held.
    expect(armed()).toBe(stillHeld ? 1 : 0);
  });
});
