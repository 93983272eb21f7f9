// A scrolling region that the keyboard can reach: while its content is taller than its box it
// takes a place in the Tab order, so that the arrow keys and Page Up/Down scroll it (its content
// may hold no control at all, as a dialog of plain text); once everything fits it leaves the order
// again. Measured after every render and whenever the region's size changes.
//
// Usage:
//   const body = useRef<HTMLDivElement>(null);
//   <div ref={body} className="modal__body" tabIndex={useScrollReach(body) ? 0 : undefined}>…</div>

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

/** Whether the element's content overflows its box, taller than it by more than a pixel. */
export function overflows(element: Pick<HTMLElement, "scrollHeight" | "clientHeight">): boolean {
  return element.scrollHeight > element.clientHeight + 1;
}

export function useScrollReach(ref: RefObject<HTMLElement | null>): boolean {
  const [scrolls, setScrolls] = useState(false);
  // The last measure, so that a render that changes nothing (a streamed word) asks for no other.
  const measured = useRef(false);
  const measure = useCallback(() => {
    const element = ref.current;
    const now = element !== null && overflows(element);
    if (now === measured.current) return;
    measured.current = now;
    setScrolls(now);
  }, [ref]);
  // The element watched for size changes: the one the ref holds after the latest render.
  const watched = useRef<{ element: HTMLElement; observer: ResizeObserver } | null>(null);
  useLayoutEffect(() => {
    measure();
    const element = ref.current;
    if (watched.current?.element === element) return;
    watched.current?.observer.disconnect();
    watched.current = null;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    watched.current = { element, observer };
  });
  useEffect(
    () => () => {
      watched.current?.observer.disconnect();
      watched.current = null;
    },
    [],
  );
  return scrolls;
}
