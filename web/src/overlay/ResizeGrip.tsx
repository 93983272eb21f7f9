// The bottom-right grip that resizes the overlay window (desktop build, panels shown). A press
// records the pointer's screen position and the window's logical size; each move sets the size to
// that plus the pointer's travel, at least the overlay's smallest size (480 by 320 page pixels, so
// more window pixels with larger text), at most once
// per animation frame. Moves made before the window's size has been read are applied once it is
// known.

import { useRef } from "react";
import { invoke } from "../lib/bridge";
import { gripSize, logicalSize, pageZoom } from "./overlayLayout";

interface Drag {
  pointerId: number;
  x: number;
  y: number;
  start: { width: number; height: number } | null;
  travel: { dx: number; dy: number } | null;
  frame: number;
  ended: boolean;
}

function setSize(d: Drag) {
  if (!d.start || !d.travel) return;
  const size = gripSize(d.start, d.travel.dx, d.travel.dy, pageZoom(window.outerWidth, window.innerWidth));
  d.travel = null;
  invoke("plugin:window|set_size", { value: size }).catch(() => {});
}

/** Applies the latest travel on the next animation frame (at once when the drag has ended). */
function schedule(d: Drag) {
  if (!d.start) return;
  if (d.ended) {
    if (d.frame) cancelAnimationFrame(d.frame);
    d.frame = 0;
    setSize(d);
    return;
  }
  if (d.frame) return;
  d.frame = requestAnimationFrame(() => {
    d.frame = 0;
    setSize(d);
  });
}

export function ResizeGrip() {
  const drag = useRef<Drag | null>(null);

  const end = (release?: { pointerId: number; screenX: number; screenY: number }) => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    // Where the pointer was released is where the drag ends.
    if (release && release.pointerId === d.pointerId) d.travel = { dx: release.screenX - d.x, dy: release.screenY - d.y };
    d.ended = true;
    schedule(d);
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
        const d: Drag = { pointerId: e.pointerId, x: e.screenX, y: e.screenY, start: null, travel: null, frame: 0, ended: false };
        drag.current = d;
        void Promise.all([invoke("plugin:window|inner_size"), invoke("plugin:window|scale_factor")]).then(
          ([inner, scale]) => {
            d.start = logicalSize(inner, scale);
            schedule(d);
          },
          () => {
            if (drag.current === d) drag.current = null;
          },
        );
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.pointerId !== e.pointerId) return;
        d.travel = { dx: e.screenX - d.x, dy: e.screenY - d.y };
        schedule(d);
      }}
      onPointerUp={(e) => end(e)}
      onPointerCancel={() => end()}
      onLostPointerCapture={() => end()}
    />
  );
}
