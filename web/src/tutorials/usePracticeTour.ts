// Runs a tour over the practice engine: enter beats go to the engine as a step begins, and a
// step whose `done` test holds after a progress change moves the tour on by itself.

import { useCallback, useEffect, useRef, useState } from "react";
import type { PracticeEngine } from "./practiceEngine";
import { stepComplete, type TourStep } from "./tourRules";

export function usePracticeTour(steps: readonly TourStep[], engine: Pick<PracticeEngine, "beat" | "progress" | "subscribe">) {
  const [index, setIndex] = useState(0);
  const [running, setRunning] = useState(true);
  const atStart = useRef(engine.progress());
  const live = useRef({ steps, index, running });
  live.current = { steps, index, running };

  useEffect(() => {
    if (!running) return;
    atStart.current = engine.progress();
    const beat = steps[index]?.enter;
    if (beat !== undefined) engine.beat(beat);
  }, [engine, steps, index, running]);

  useEffect(
    () =>
      engine.subscribe((progress) => {
        const { steps: list, index: at, running: on } = live.current;
        if (!on || !stepComplete(list[at], progress, atStart.current)) return;
        if (at + 1 < list.length) setIndex(at + 1);
      }),
    [engine],
  );

  const stop = useCallback(() => setRunning(false), []);
  const restart = useCallback(() => {
    setIndex(0);
    setRunning(true);
  }, []);
  const next = useCallback(() => setIndex((i) => Math.min(i + 1, live.current.steps.length - 1)), []);
  return { index, setIndex, running, stop, restart, next, step: steps[index] };
}
