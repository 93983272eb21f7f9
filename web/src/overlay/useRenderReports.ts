// Batches paint timings for the native metrics: entries queued on arrival get their render time
// two animation frames after the list that shows them was rendered, and the collected samples go
// out every 2 s, at most 50 at a time. Failures are dropped.
//
// Usage:
//   const reports = useRenderReports(native, "record_render_latency", (entry, paintedAt) => sample);
//   reports.queue(entry);                         // on arrival
//   useLayoutEffect(() => reports.rendered(), [list]);

import { useEffect, useMemo, useRef } from "react";
import { invokeAndForget } from "../lib/bridge";

export const MAX_RENDER_SAMPLES = 50;
export const RENDER_REPORT_INTERVAL_MS = 2000;

export function useRenderReports<E, S>(native: boolean, command: "record_render_latency" | "record_vyr_render", finish: (entry: E, paintedAt: number) => S) {
  const finishRef = useRef(finish);
  finishRef.current = finish;
  const state = useRef({ queue: [] as E[], outgoing: [] as S[] });

  useEffect(() => {
    if (!native) return;
    const timer = window.setInterval(() => {
      const samples = state.current.outgoing;
      if (samples.length === 0) return;
      state.current.outgoing = [];
      invokeAndForget<"record_render_latency" | "record_vyr_render">(command, { samples });
    }, RENDER_REPORT_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [native, command]);

  return useMemo(
    () => ({
      queue(entry: E) {
        if (native && state.current.queue.length < MAX_RENDER_SAMPLES) state.current.queue.push(entry);
      },
      /** Call after the list has been rendered, or once its render is due before the next frame. */
      rendered() {
        const entries = state.current.queue;
        if (entries.length === 0) return;
        state.current.queue = [];
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const paintedAt = performance.now();
            for (const entry of entries) {
              if (state.current.outgoing.length >= MAX_RENDER_SAMPLES) break;
              state.current.outgoing.push(finishRef.current(entry, paintedAt));
            }
          }),
        );
      },
      reset() {
        state.current.queue = [];
      },
    }),
    [native],
  );
}
