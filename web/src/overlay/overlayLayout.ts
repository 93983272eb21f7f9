// The overlay's layout by its own width (the window is small and sized by the user), the resize
// grip's size rule and the edition the application's name selects.
//
// Usage:
//   const width = useElementWidth(overlayRef);
//   <main className={layoutClasses(width)}>
//   invoke("plugin:window|set_size", { value: gripSize(start, dx, dy) });

import { useLayoutEffect, useState, type RefObject } from "react";

export interface OverlayLayout {
  /** 1000 px or less: the bar's buttons are compact. */
  compact: boolean;
  /** 800 px or less: Screenshot, Send transcript and its duration are hidden. */
  noOptionalControls: boolean;
  /** 720 px or less: chat and transcript stack, no splitter and no keyboard hints. */
  stacked: boolean;
  /** 620 px or less: the view tabs show only their icons. */
  iconTabs: boolean;
  /** 500 px or less: no floating unfocused hint. */
  noFloatingHint: boolean;
  /** 440 px or less: no listening latency detail. */
  noLatency: boolean;
}

/** The layout for a width in pixels; an unknown width (0) lays out for a wide window. */
export function layoutFor(width: number): OverlayLayout {
  const w = width > 0 ? width : Infinity;
  return {
    compact: w <= 1000,
    noOptionalControls: w <= 800,
    stacked: w <= 720,
    iconTabs: w <= 620,
    noFloatingHint: w <= 500,
    noLatency: w <= 440,
  };
}

/** The overlay element's classes for its layout. */
export function layoutClasses(layout: OverlayLayout): string {
  const names: string[] = [];
  if (layout.compact) names.push("overlay--compact");
  if (layout.noOptionalControls) names.push("overlay--no-optional");
  if (layout.stacked) names.push("overlay--stacked");
  if (layout.iconTabs) names.push("overlay--icon-tabs");
  if (layout.noFloatingHint) names.push("overlay--no-floating-hint");
  if (layout.noLatency) names.push("overlay--no-latency");
  return names.join(" ");
}

/** Follows an element's width. */
export function useElementWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return;
    setWidth(node.getBoundingClientRect().width);
    if (typeof ResizeObserver === "undefined") {
      const onResize = () => setWidth(node.getBoundingClientRect().width);
      window.addEventListener("resize", onResize);
      return () => window.removeEventListener("resize", onResize);
    }
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) setWidth(entry.contentRect.width);
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

export const MIN_WINDOW_WIDTH = 300;
export const MIN_WINDOW_HEIGHT = 240;

/** The window's logical size after the grip travelled (dx, dy) from where the drag started. */
export function gripSize(start: { width: number; height: number }, dx: number, dy: number): { width: number; height: number } {
  return {
    width: Math.max(MIN_WINDOW_WIDTH, Math.round(start.width + dx)),
    height: Math.max(MIN_WINDOW_HEIGHT, Math.round(start.height + dy)),
  };
}

/** Reads a `plugin:window|inner_size` reply and the scale factor into a logical size. */
export function logicalSize(inner: unknown, scale: unknown): { width: number; height: number } | null {
  if (typeof inner !== "object" || inner === null) return null;
  const { width, height } = inner as { width?: unknown; height?: unknown };
  const factor = typeof scale === "number" && Number.isFinite(scale) && scale > 0 ? scale : 1;
  if (typeof width !== "number" || typeof height !== "number" || !Number.isFinite(width) || !Number.isFinite(height)) return null;
  return { width: width / factor, height: height / factor };
}

/** The edition the application name selects: "mavrel+" is the second edition. */
export function editionOf(name: unknown): "normal" | "mavrel" {
  return name === "mavrel+" ? "mavrel" : "normal";
}
