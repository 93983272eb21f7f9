// The overlay's layout by its own size (the window is small and sized by the user), the bar's
// squeeze when its controls do not fit, the resize grip's size rule and the edition the
// application's name selects.
//
// Usage:
//   const size = useElementSize(overlayRef);
//   <main className={layoutClasses(layoutFor(size.width, size.height))}>
//   invoke("plugin:window|set_size", { value: gripSize(start, dx, dy) });

import { useLayoutEffect, useState, type RefObject } from "react";

export interface OverlayLayout {
  /** 1000 px or less: the bar's buttons are compact. */
  compact: boolean;
  /** 800 px or less: Screenshot, Send transcript and its duration are hidden. */
  noOptionalControls: boolean;
  /** 440 px high or less: a lower bar and tighter panels. */
  short: boolean;
  /** Short, or 720 px or less: the alerts, the call guide and the transcription notice take their
   *  one-line compact forms. */
  compactNotices: boolean;
  /** 720 px or less and at least 600 px high: chat and transcript stack, no splitter and no
   *  keyboard hints. Lower, they sit side by side, each with the whole height. */
  stacked: boolean;
  /** 620 px or less: the view tabs show only their icons. */
  iconTabs: boolean;
  /** 500 px or less: no floating unfocused hint. */
  noFloatingHint: boolean;
  /** 440 px or less: no listening latency detail. */
  noLatency: boolean;
}

/** The layout for a size in pixels; an unknown width or height (0) lays out for a large window. */
export function layoutFor(width: number, height = 0): OverlayLayout {
  const w = width > 0 ? width : Infinity;
  const h = height > 0 ? height : Infinity;
  const short = h <= 440;
  return {
    compact: w <= 1000,
    noOptionalControls: w <= 800,
    short,
    compactNotices: short || w <= 720,
    stacked: w <= 720 && h >= 600,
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
  if (layout.short) names.push("overlay--short");
  if (layout.stacked) names.push("overlay--stacked");
  if (layout.iconTabs) names.push("overlay--icon-tabs");
  if (layout.noFloatingHint) names.push("overlay--no-floating-hint");
  if (layout.noLatency) names.push("overlay--no-latency");
  return names.join(" ");
}

/** Follows an element's width. */
export function useElementWidth(ref: RefObject<HTMLElement | null>): number {
  return useElementSize(ref).width;
}

export interface Size {
  width: number;
  height: number;
}

const sameSize = (a: Size, b: Size) => a.width === b.width && a.height === b.height;

/** Follows an element's size. */
export function useElementSize(ref: RefObject<HTMLElement | null>): Size {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return;
    const take = (next: Size) => setSize((now) => (sameSize(now, next) ? now : next));
    const measure = () => {
      const box = node.getBoundingClientRect();
      take({ width: box.width, height: box.height });
    };
    measure();
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) take({ width: entry.contentRect.width, height: entry.contentRect.height });
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

/**
 * Whether a bar laid out in full must take its compact form to fit: a full bar that overflows at
 * `width` records the width it needs for `content` (what the bar holds besides its fixed
 * controls), and stays compact below that width while the content is the same. Checked before
 * paint, so the overflowing bar is never drawn.
 */
export function useBarSqueeze(bar: RefObject<HTMLElement | null>, full: boolean, width: number, content: string): boolean {
  const [needs, setNeeds] = useState<{ content: string; width: number } | null>(null);
  const squeezed = full && needs !== null && needs.content === content && width < needs.width;
  useLayoutEffect(() => {
    const node = bar.current;
    if (!node || !full || squeezed || width <= 0) return;
    const over = node.scrollWidth - node.clientWidth;
    if (over > 0) setNeeds({ content, width: width + over });
  });
  return squeezed;
}

/** The overlay's smallest size, which it is laid out to be usable at. */
export const MIN_WINDOW_WIDTH = 480;
export const MIN_WINDOW_HEIGHT = 320;

/**
 * The window's logical size after the grip travelled (dx, dy) from where the drag started, at
 * least the smallest page: with larger text the web view zooms the page by `zoom`, and the window
 * must be that much larger for the page to have its smallest size.
 */
export function gripSize(start: { width: number; height: number }, dx: number, dy: number, zoom = 1): { width: number; height: number } {
  const z = Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  return {
    width: Math.max(Math.ceil(MIN_WINDOW_WIDTH * z), Math.round(start.width + dx)),
    height: Math.max(Math.ceil(MIN_WINDOW_HEIGHT * z), Math.round(start.height + dy)),
  };
}

/** How much the web view zooms the page: the window's width over the page's (1 when unknown). */
export function pageZoom(outer: number, inner: number): number {
  return outer > 0 && inner > 0 && Number.isFinite(outer / inner) ? outer / inner : 1;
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
