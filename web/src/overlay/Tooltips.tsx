// The overlay's tooltip layer: every element inside the overlay with a `data-tooltip` text shows
// it after the pointer rests on it for 300 ms, or at once on keyboard focus. `{actionId}` in the
// text becomes that shortcut's current binding, and an element with `data-shortcut` gets its
// binding appended when the text does not name it yet. A tooltip sits beside its element, never
// over it, and goes with it: when the element leaves the page or is hidden, and when the pointer
// that showed it leaves or the focus that showed it moves on.
//
// Usage:
//   <button data-tooltip="Copy this answer to your clipboard." data-shortcut="copyAnswer">Copy</button>
//   <TooltipLayer root={overlayRef} bindings={bindings} />

import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { displayBinding, type Bindings } from "../lib/shortcuts";

export const TOOLTIP_DELAY_MS = 300;
export const TOOLTIP_WIDTH = 260;
const EDGE = 10;
const GAP = 8;

/** The tooltip text with its placeholders filled and, for a shortcut action, its binding added. */
export function tooltipText(text: string, bindings: Readonly<Bindings>, action?: string | null): string {
  let out = text.replace(/\{([A-Za-z]+)\}/g, (whole, id: string) => (id in bindings ? displayBinding(bindings[id] ?? "") : whole));
  if (action && bindings[action]) {
    const shown = displayBinding(bindings[action]!);
    if (shown !== "" && !out.includes(shown)) out = `${out.replace(/\.$/, "")} (${shown}).`;
  }
  return out;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The widest a tooltip is drawn in a view of `viewWidth`. */
export function tooltipMaxWidth(viewWidth: number): number {
  return Math.max(0, Math.min(TOOLTIP_WIDTH, viewWidth - 2 * EDGE));
}

/** What a tooltip does not cover when another place has room for it: warnings, and the text
 * marked `data-keep-clear` (such as an empty list's line saying what to do). */
export const KEEP_CLEAR = '[role="alert"], [data-keep-clear]';

const overlap = (a: Box, b: Box) =>
  Math.max(0, Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left)) *
  Math.max(0, Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top));

/**
 * Where the tooltip goes, never over its element: centred under it; above it where the window's
 * bottom is too near; beside it, on the roomier side, where neither fits; and failing that on the
 * roomier of below and above, running out of the window rather than over the element. Of the
 * places that fit, the first that covers none of `keepClear` wins, else the one covering least.
 */
export function tooltipPlace(
  target: Box,
  tip: { width: number; height: number },
  view: { width: number; height: number },
  keepClear: readonly Box[] = [],
): { left: number; top: number; width: number } {
  const width = tooltipMaxWidth(view.width);
  const shown = Math.min(tip.width, width);
  const centre = target.left + target.width / 2;
  const left = Math.max(EDGE, Math.min(view.width - EDGE - shown, centre - shown / 2));
  const below = target.top + target.height + GAP;
  const above = target.top - GAP - tip.height;
  const top = Math.max(EDGE, Math.min(view.height - EDGE - tip.height, target.top + target.height / 2 - tip.height / 2));
  const rightRoom = view.width - EDGE - (target.left + target.width + GAP);
  const leftRoom = target.left - GAP - EDGE;
  const fits: { left: number; top: number }[] = [];
  if (below + tip.height <= view.height - EDGE) fits.push({ left, top: below });
  if (above >= EDGE) fits.push({ left, top: above });
  if (rightRoom >= shown) fits.push({ left: target.left + target.width + GAP, top });
  if (leftRoom >= shown) fits.push({ left: target.left - GAP - shown, top });
  const covered = (p: { left: number; top: number }) => keepClear.reduce((sum, b) => sum + overlap({ ...p, width: shown, height: tip.height }, b), 0);
  let chosen: { left: number; top: number } | null = null;
  for (const p of fits) if (chosen === null || covered(p) < covered(chosen)) chosen = p;
  if (chosen) return { ...chosen, width };
  const roomBelow = view.height - below;
  return { left, top: roomBelow >= target.top ? below : above, width };
}

interface Shown {
  element: HTMLElement;
  text: string;
  /** What showed it: the pointer resting on the element, or the focus on it. */
  by: "pointer" | "focus";
}

interface Place {
  left: number;
  top: number;
  width: number;
}

const samePlace = (a: Place | null, b: Place) => a !== null && a.left === b.left && a.top === b.top && a.width === b.width;

/** Whether an element is on the page and drawn: no hidden, inert or undisplayed box around it. */
function isDrawn(el: HTMLElement): boolean {
  if (!el.isConnected) return false;
  for (let at: HTMLElement | null = el; at; at = at.parentElement) {
    if (at.hidden || at.hasAttribute("inert") || getComputedStyle(at).display === "none") return false;
  }
  return getComputedStyle(el).visibility !== "hidden";
}

export function TooltipLayer({ root, bindings }: { root: RefObject<HTMLElement | null>; bindings: Readonly<Bindings> }) {
  const id = useId();
  const [shown, setShown] = useState<Shown | null>(null);
  const [place, setPlace] = useState<Place | null>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const bindingsRef = useRef(bindings);
  bindingsRef.current = bindings;
  // The element with a tooltip that the pointer is on, as the last pointer event said.
  const hovered = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const node = root.current;
    if (!node) return;
    let timer = 0;
    const textOf = (el: HTMLElement) => tooltipText(el.dataset.tooltip ?? "", bindingsRef.current, el.dataset.shortcut);
    const targetOf = (event: Event) => (event.target instanceof Element ? event.target.closest<HTMLElement>("[data-tooltip]") : null);
    const hide = () => {
      window.clearTimeout(timer);
      setShown(null);
    };
    const onOver = (event: PointerEvent) => {
      const el = targetOf(event);
      window.clearTimeout(timer);
      hovered.current = el && el.dataset.tooltip ? el : null;
      // A tooltip of another element goes at once; this element's shows after the pointer rests.
      setShown((now) => (now && now.element === el ? now : null));
      if (!el || el.dataset.tooltip === "") return;
      timer = window.setTimeout(() => setShown({ element: el, text: textOf(el), by: "pointer" }), TOOLTIP_DELAY_MS);
    };
    const onLeave = () => {
      hovered.current = null;
      hide();
    };
    const onFocus = (event: FocusEvent) => {
      // Focus the page places itself (the message field as the overlay opens) shows no tooltip.
      if (event.target instanceof HTMLElement && event.target.dataset.placedFocus !== undefined) return;
      const el = targetOf(event);
      window.clearTimeout(timer);
      setShown(el && el.dataset.tooltip ? { element: el, text: textOf(el), by: "focus" } : null);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    node.addEventListener("pointerover", onOver);
    node.addEventListener("pointerleave", onLeave);
    node.addEventListener("pointerdown", hide, true);
    node.addEventListener("focusin", onFocus);
    node.addEventListener("focusout", hide);
    window.addEventListener("keydown", onKey);
    return () => {
      window.clearTimeout(timer);
      node.removeEventListener("pointerover", onOver);
      node.removeEventListener("pointerleave", onLeave);
      node.removeEventListener("pointerdown", hide, true);
      node.removeEventListener("focusin", onFocus);
      node.removeEventListener("focusout", hide);
      window.removeEventListener("keydown", onKey);
    };
  }, [root]);

  // The shown element is described by the tooltip while it shows.
  useEffect(() => {
    if (!shown) return;
    const el = shown.element;
    const before = el.getAttribute("aria-describedby");
    el.setAttribute("aria-describedby", before ? `${before} ${id}` : id);
    return () => {
      if (before === null) el.removeAttribute("aria-describedby");
      else el.setAttribute("aria-describedby", before);
    };
  }, [shown, id]);

  // Where the tooltip goes for its element's box now.
  const placeFor = useCallback((el: HTMLElement): Place => {
    const r = el.getBoundingClientRect();
    const tip = tipRef.current?.getBoundingClientRect();
    const keepClear = [...(root.current?.querySelectorAll<HTMLElement>(KEEP_CLEAR) ?? [])]
      .filter((e) => !e.contains(el) && !el.contains(e))
      .map((e) => e.getBoundingClientRect())
      .filter((b) => b.width > 1 && b.height > 1);
    return tooltipPlace(
      { left: r.left, top: r.top, width: r.width, height: r.height },
      { width: tip?.width || TOOLTIP_WIDTH, height: tip?.height || 32 },
      { width: window.innerWidth, height: window.innerHeight },
      keepClear,
    );
  }, [root]);

  useLayoutEffect(() => {
    setPlace(shown ? placeFor(shown.element) : null);
  }, [shown, placeFor]);

  // While it shows, the tooltip follows its element: it goes when the element leaves the page, is
  // hidden, scrolls out of the window or loses what showed it, takes the element's new text and
  // moves with it.
  useEffect(() => {
    const node = root.current;
    if (!shown || !node) return;
    const el = shown.element;
    let frame = 0;
    const check = () => {
      frame = 0;
      const box = el.getBoundingClientRect();
      const held = shown.by === "pointer" ? hovered.current === el : el.contains(document.activeElement);
      const inView = box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
      if (!isDrawn(el) || !held || !el.dataset.tooltip || (box.width > 0 && !inView)) {
        setShown(null);
        return;
      }
      const text = tooltipText(el.dataset.tooltip, bindingsRef.current, el.dataset.shortcut);
      if (text !== shown.text) {
        setShown({ ...shown, text });
        return;
      }
      const next = placeFor(el);
      setPlace((now) => (samePlace(now, next) ? now : next));
    };
    const soon = () => {
      if (frame === 0) frame = window.requestAnimationFrame(check);
    };
    // Changes to the tooltip itself are its own drawing, not its element's.
    const own = (r: MutationRecord) => {
      const tip = tipRef.current;
      return tip !== null && (tip.contains(r.target) || (r.type === "childList" && [...r.addedNodes, ...r.removedNodes].every((n) => n === tip)));
    };
    const observer = new MutationObserver((records) => {
      if (!records.every(own)) soon();
    });
    observer.observe(node, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "style", "hidden", "inert", "data-tooltip"] });
    window.addEventListener("scroll", soon, true);
    window.addEventListener("resize", soon);
    return () => {
      observer.disconnect();
      window.removeEventListener("scroll", soon, true);
      window.removeEventListener("resize", soon);
      if (frame !== 0) window.cancelAnimationFrame(frame);
    };
  }, [shown, root, placeFor]);

  if (!shown) return null;
  // Drawn at the page's top level: inside the overlay, whose see-through look makes a layer of its
  // own, even the highest tooltip would stay under the tour's card. There it is outside every
  // landmark, so it is hidden from the tree: a screen reader hears its text as the element's
  // description (`aria-describedby` names it, and a hidden element named so still gives its text).
  return createPortal(
    <div
      ref={tipRef}
      id={id}
      role="tooltip"
      aria-hidden="true"
      className="overlay-tooltip"
      data-testid="overlay-tooltip"
      style={place ? { left: place.left, top: place.top, maxWidth: place.width } : { visibility: "hidden", maxWidth: tooltipMaxWidth(window.innerWidth) }}
    >
      {shown.text}
    </div>,
    document.body,
  );
}
