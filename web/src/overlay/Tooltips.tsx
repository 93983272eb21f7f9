// The overlay's tooltip layer: every element inside the overlay with a `data-tooltip` text shows
// it after the pointer rests on it for 300 ms, or at once on keyboard focus. `{actionId}` in the
// text becomes that shortcut's current binding, and an element with `data-shortcut` gets its
// binding appended when the text does not name it yet.
//
// Usage:
//   <button data-tooltip="Copy this answer to your clipboard." data-shortcut="copyAnswer">Copy</button>
//   <TooltipLayer root={overlayRef} bindings={bindings} />

import { useEffect, useId, useLayoutEffect, useRef, useState, type RefObject } from "react";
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

/** Where the tooltip goes: centred under the element, flipped above it near the window's bottom. */
export function tooltipPlace(target: Box, tip: { width: number; height: number }, view: { width: number; height: number }): { left: number; top: number; width: number } {
  const width = Math.min(TOOLTIP_WIDTH, view.width - 2 * EDGE);
  const shown = Math.min(tip.width, width);
  const centre = target.left + target.width / 2;
  const left = Math.max(EDGE, Math.min(view.width - EDGE - shown, centre - shown / 2));
  let top = target.top + target.height + GAP;
  if (top + tip.height > view.height - EDGE) top = target.top - GAP - tip.height;
  return { left, top, width };
}

interface Shown {
  element: HTMLElement;
  text: string;
}

export function TooltipLayer({ root, bindings }: { root: RefObject<HTMLElement | null>; bindings: Readonly<Bindings> }) {
  const id = useId();
  const [shown, setShown] = useState<Shown | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number; width: number } | null>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const bindingsRef = useRef(bindings);
  bindingsRef.current = bindings;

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
      if (!el || el.dataset.tooltip === "") {
        setShown(null);
        return;
      }
      timer = window.setTimeout(() => setShown({ element: el, text: textOf(el) }), TOOLTIP_DELAY_MS);
    };
    const onFocus = (event: FocusEvent) => {
      const el = targetOf(event);
      window.clearTimeout(timer);
      setShown(el && el.dataset.tooltip ? { element: el, text: textOf(el) } : null);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    node.addEventListener("pointerover", onOver);
    node.addEventListener("pointerleave", hide);
    node.addEventListener("pointerdown", hide, true);
    node.addEventListener("focusin", onFocus);
    node.addEventListener("focusout", hide);
    window.addEventListener("keydown", onKey);
    return () => {
      window.clearTimeout(timer);
      node.removeEventListener("pointerover", onOver);
      node.removeEventListener("pointerleave", hide);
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

  useLayoutEffect(() => {
    if (!shown) {
      setPlace(null);
      return;
    }
    const r = shown.element.getBoundingClientRect();
    const tip = tipRef.current?.getBoundingClientRect();
    setPlace(
      tooltipPlace(
        { left: r.left, top: r.top, width: r.width, height: r.height },
        { width: tip?.width || TOOLTIP_WIDTH, height: tip?.height || 32 },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [shown]);

  if (!shown) return null;
  return (
    <div
      ref={tipRef}
      id={id}
      role="tooltip"
      className="overlay-tooltip"
      data-testid="overlay-tooltip"
      style={place ? { left: place.left, top: place.top, maxWidth: place.width } : { visibility: "hidden", maxWidth: TOOLTIP_WIDTH }}
    >
      {shown.text}
    </div>
  );
}
