import { describe, expect, it } from "vitest";
import { afterFirstPaint, beginPage, ENTRY_MARK, loadEntry, type PaintWindow } from "./firstFrame";

/** A window whose paint reports, timers and visibility the test drives. */
function fakeWindow({
  visibility = "visible",
  observers = true,
  painted = false,
}: { visibility?: DocumentVisibilityState; observers?: boolean; painted?: boolean } = {}) {
  const timers: (() => void)[] = [];
  const watching: ((list: { getEntries: () => PerformanceEntryList }) => void)[] = [];
  let disconnected = 0;
  const fcp = [{ name: "first-contentful-paint" }] as PerformanceEntryList;
  class Observer {
    static supportedEntryTypes = ["paint"];
    constructor(readonly callback: (list: { getEntries: () => PerformanceEntryList }) => void) {}
    observe() {
      watching.push(this.callback);
    }
    disconnect() {
      disconnected++;
    }
  }
  const win = {
    document: { visibilityState: visibility },
    PerformanceObserver: observers ? Observer : undefined,
    performance: { getEntriesByType: () => (painted ? fcp : []) },
    setTimeout: (fn: () => void) => timers.push(fn),
  } as unknown as PaintWindow;
  return {
    win,
    paint: (name = "first-contentful-paint") => watching.forEach((cb) => cb({ getEntries: () => [{ name }] as PerformanceEntryList })),
    runTimers: () => timers.splice(0).forEach((fn) => fn()),
    disconnected: () => disconnected,
  };
}

describe("starting the page after its first paint", () => {
  it.each<[string, Parameters<typeof fakeWindow>[0]]>([
    ["a hidden page, which draws no frames", { visibility: "hidden" }],
    ["a page that cannot report paints", { observers: false }],
    ["a page that has painted already", { painted: true }],
  ])("starts at once in %s", (_, setting) => {
    const page = fakeWindow(setting);
    let started = 0;
    afterFirstPaint(() => started++, page.win);
    expect(started).toBe(1);
    page.runTimers();
    expect(started).toBe(1);
  });

  it("waits for the first contentful paint, then starts once and stops watching", () => {
    const page = fakeWindow();
    let started = 0;
    afterFirstPaint(() => started++, page.win);
    page.paint("first-paint");
    expect(started).toBe(0);
    page.paint();
    expect(started).toBe(1);
    expect(page.disconnected()).toBe(1);
    page.runTimers();
    expect(started).toBe(1);
  });

  it("starts after the limit when no contentful paint comes", () => {
    const page = fakeWindow();
    let started = 0;
    afterFirstPaint(() => started++, page.win);
    page.runTimers();
    expect(started).toBe(1);
    page.paint();
    expect(started).toBe(1);
  });
});

describe("loading the page's entry", () => {
  it("adds the module script its preload link names, with the link's credentials mode", () => {
    document.head.innerHTML = `<link rel="modulepreload" crossorigin href="/assets/index-a1.js" ${ENTRY_MARK}>`;
    loadEntry(document);
    const script = document.head.querySelector("script");
    expect(script?.type).toBe("module");
    expect(script?.src).toBe(new URL("/assets/index-a1.js", window.location.href).href);
    expect(script?.hasAttribute("crossorigin")).toBe(true);
  });

  it("adds nothing without the link", () => {
    document.head.innerHTML = '<link rel="modulepreload" href="/assets/chunk.js">';
    loadEntry(document);
    expect(document.head.querySelector("script")).toBeNull();
  });

  it("gives the first frame the stored theme", () => {
    document.head.innerHTML = "";
    localStorage.setItem("vyr.theme", "dark");
    beginPage();
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});
