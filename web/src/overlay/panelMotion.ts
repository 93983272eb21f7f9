// How the overlay's panel area collapses and expands: collapsing plays a closing animation of
// 260 ms, during which the area is inert, before it goes; expanding plays an entering animation.
// Both grow from or shrink towards the centre of the Hide panels button. With reduced motion (or
// no way to ask for it) both are immediate.
//
// Usage:
//   const motion = usePanelMotion(collapsed, panelsButtonRef);
//   {motion.present && <div ref={motion.ref} className={`overlay-panels ${motion.className}`} inert={motion.inert} style={motion.style}>}

import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";

export const PANELS_CLOSING_MS = 260;
export const PANELS_ENTERING_MS = 200;

type Phase = "shown" | "entering" | "closing" | "gone";

export interface PanelMotion {
  /** The area belongs in the page: expanded, or still closing. */
  present: boolean;
  /** The closing animation runs: the area takes no input. */
  inert: boolean;
  className: string;
  style: CSSProperties | undefined;
  /** For the panel area's element, to place the animation's origin. */
  ref: (node: HTMLElement | null) => void;
}

function reducedMotion(): boolean {
  return typeof window.matchMedia !== "function" || window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function usePanelMotion(collapsed: boolean, origin: RefObject<HTMLElement | null>): PanelMotion {
  const [phase, setPhase] = useState<Phase>(collapsed ? "gone" : "shown");
  const [originAt, setOriginAt] = useState<string | undefined>(undefined);
  const area = useRef<HTMLElement | null>(null);
  const before = useRef(collapsed);
  const ref = useCallback((node: HTMLElement | null) => {
    area.current = node;
  }, []);

  useLayoutEffect(() => {
    if (before.current === collapsed) return;
    before.current = collapsed;
    if (reducedMotion()) {
      setPhase(collapsed ? "gone" : "shown");
      return;
    }
    setPhase(collapsed ? "closing" : "entering");
    const timer = window.setTimeout(() => setPhase(collapsed ? "gone" : "shown"), collapsed ? PANELS_CLOSING_MS : PANELS_ENTERING_MS);
    return () => window.clearTimeout(timer);
  }, [collapsed, origin]);

  // The origin is placed once the area is drawn for the animation (on expanding it was not there).
  const moving = phase === "closing" || phase === "entering";
  useLayoutEffect(() => {
    if (!moving) return;
    const button = origin.current?.getBoundingClientRect();
    const box = area.current?.getBoundingClientRect();
    setOriginAt(button && box ? `${Math.round(button.left + button.width / 2 - box.left)}px ${Math.round(button.top + button.height / 2 - box.top)}px` : undefined);
  }, [moving, phase, origin]);

  return {
    present: phase !== "gone",
    inert: phase === "closing",
    className: phase === "closing" ? "overlay-panels--closing" : phase === "entering" ? "overlay-panels--entering" : "",
    style: moving && originAt ? { transformOrigin: originAt } : undefined,
    ref,
  };
}
