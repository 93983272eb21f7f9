// The bottom-right grip that resizes the overlay window (desktop build, panels shown). A press
// records the pointer's screen position and the window's logical size; each move sets the size to
// that plus the pointer's travel, at least 300 by 240, at most once per animation frame.

import { useRef } from "react";
import { invoke } from "../lib/bridge";
import { gripSize, logicalSize } from "./overlayLayout";

interface Drag {
  pointerId: number;
  x: number;
  y: number;
  start: { width: number; height: number } | null;
  frame: number;
  pending: { width: number; height: number } | null;
}

export function ResizeGrip() {
  const drag = useRef<Drag | null>(null);

  const end = () => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    if (d.frame) cancelAnimationFrame(d.frame);
    // The last move still applies.
    if (d.pending) invoke("plugin:window|set_size", { value: d.pending }).catch(() => {});
  };

  return (
    <div
      className="resize-grip"
      role="presentation"
      data-testid="resize-grip"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        const d: Drag = { pointerId: e.pointerId, x: e.screenX, y: e.screenY, start: null, frame: 0, pending: null };
        drag.current = d;
        void Promise.all([invoke("plugin:window|inner_size"), invoke("plugin:window|scale_factor")]).then(
          ([inner, scale]) => {
            if (drag.current === d) d.start = logicalSize(inner, scale);
          },
          () => {
            if (drag.current === d) drag.current = null;
          },
        );
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.pointerId !== e.pointerId || !d.start) return;
        d.pending = gripSize(d.start, e.screenX - d.x, e.screenY - d.y);
        if (d.frame) return;
        d.frame = requestAnimationFrame(() => {
          d.frame = 0;
          const size = d.pending;
          d.pending = null;
          if (size && drag.current === d) invoke("plugin:window|set_size", { value: size }).catch(() => {});
        });
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
    />
  );
}
