// What the desktop page runs inline, in its HTML right after the prerendered first screen (the
// `firstScreen` plugin in vite.config.ts bundles `beginPage` into that script): the stored theme,
// so that the first frame already has it, then the page's code, once that screen is drawn. The
// code is fetched meanwhile (the entry's preload link); started only after the paint, it no longer
// holds the page's thread while the first frame waits: the window shows the first screen without
// waiting for the bundle to run and React to render.

import { applyStoredTheme } from "./lib/theme";

/** The attribute that marks the preload link of the page's entry script. */
export const ENTRY_MARK = "data-entry";

/** The longest the page's code waits for the first screen to be drawn. */
export const FIRST_PAINT_LIMIT_MS = 250;

/** What the wait asks of the page's window. */
export type PaintWindow = Pick<Window, "document" | "performance" | "setTimeout"> & {
  PerformanceObserver?: typeof PerformanceObserver;
};

/**
 * Calls `start` once, as soon as the page's first contentful paint has happened (the first frame
 * that shows the first screen's words): at once when it already has,
 * when the page is not being drawn (a hidden window draws no frames) or cannot report paints,
 * and after `limitMs` at the latest.
 */
export function afterFirstPaint(start: () => void, win: PaintWindow = window, limitMs = FIRST_PAINT_LIMIT_MS): void {
  let started = false;
  let observer: PerformanceObserver | null = null;
  const Observer = win.PerformanceObserver;
  const once = () => {
    if (started) return;
    started = true;
    observer?.disconnect();
    start();
  };
  const painted = (entries: PerformanceEntryList) => entries.some((e) => e.name === "first-contentful-paint");
  if (
    win.document.visibilityState !== "visible" ||
    typeof Observer !== "function" ||
    !Observer.supportedEntryTypes?.includes("paint") ||
    painted(win.performance.getEntriesByType("paint"))
  ) {
    once();
    return;
  }
  const watching = new Observer((list) => {
    if (painted(list.getEntries())) once();
  });
  observer = watching;
  watching.observe({ type: "paint", buffered: true });
  win.setTimeout(once, limitMs);
}

/** Adds the module script that the entry's preload link names; nothing without that link. */
export function loadEntry(doc: Document = document): void {
  const link = doc.querySelector<HTMLLinkElement>(`link[${ENTRY_MARK}]`);
  if (!link) return;
  const script = doc.createElement("script");
  script.type = "module";
  if (link.crossOrigin !== null) script.crossOrigin = link.crossOrigin;
  script.src = link.href;
  doc.head.append(script);
}

/** The inline script's work: the theme now, the page's code after the first paint. */
export function beginPage(): void {
  applyStoredTheme();
  afterFirstPaint(() => loadEntry());
}
