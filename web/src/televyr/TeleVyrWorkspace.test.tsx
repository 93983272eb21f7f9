import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LibraryBackendContext } from "../library/backend";
import { createMemoryBackend } from "../library/memoryBackend";
import { FakeNative, settle } from "../test/fakeNative";
import { clearMemory } from "./memory";
import { TeleVyrWorkspace } from "./TeleVyrWorkspace";

function windowSide(controls: [boolean, number] = [true, 90]) {
  return new FakeNative()
    .install()
    .handle("set_window_mode", () => null)
    .handle("get_focus_shortcut_status", () => "hide")
    .handle("apply_capture_exclusion", () => true)
    .handle("plugin:window|is_focused", () => true)
    .handle("get_window_controls", () => controls)
    .handle("set_window_opacity", () => null)
    .handle("set_window_pinned", () => null)
    .handle("move_pinned_window", () => null)
    .handle("jump_pinned_window", () => null)
    .handle("set_capture_exclusion", ({ hidden }) => hidden === true);
}

async function mount(onEnd: () => void = () => {}) {
  clearMemory();
  const backend = createMemoryBackend({ scripts: { "pitch.md": "# Hello\n\nGood morning." } });
  const view = render(
    <LibraryBackendContext.Provider value={backend}>
      <TeleVyrWorkspace script={null} onEnd={onEnd} />
    </LibraryBackendContext.Provider>,
  );
  for (let i = 0; i < 5; i++) await act(settle);
  return view;
}

const panels = () => document.querySelector<HTMLElement>(".overlay-panels");
const UNFOCUSED_HINT = "Ctrl+Shift+Space to focus Olvarn · Clicks pass through until then";

/** Lays the workspace out at `width` pixels (jsdom has no layout); returns the setter for later widths. */
function workspaceWidth(width: number): (next: number) => void {
  let current = width;
  const measure = HTMLElement.prototype.getBoundingClientRect;
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (!this.classList.contains("televyr-workspace")) return measure.call(this);
    return { left: 0, top: 0, right: current, bottom: 600, width: current, height: 600, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
  });
  return (next) => {
    current = next;
    act(() => {
      window.dispatchEvent(new Event("resize"));
    });
  };
}

const MODIFIERS: Record<string, { key: string; code: string }> = {
  ctrl: { key: "Control", code: "ControlLeft" },
  shift: { key: "Shift", code: "ShiftLeft" },
};

/** Holds the modifiers, presses `code` (twice when `repeat`), and returns whether the first press kept its default. */
function chord(mods: string[], key: string, code: string, repeat = false): boolean {
  const held = { ctrlKey: mods.includes("ctrl"), shiftKey: mods.includes("shift") };
  for (const m of mods) fireEvent.keyDown(window, { ...MODIFIERS[m], ...held });
  const kept = fireEvent.keyDown(window, { key, code, ...held });
  if (repeat) fireEvent.keyDown(window, { key, code, ...held, repeat: true });
  fireEvent.keyUp(window, { key, code, ...held });
  for (const m of [...mods].reverse()) fireEvent.keyUp(window, { ...MODIFIERS[m] });
  return kept;
}

const windowCalls = (native: FakeNative) =>
  native.calls.filter((c) => ["set_window_opacity", "move_pinned_window", "jump_pinned_window"].includes(c.cmd)).map((c) => [c.cmd, c.args]);

describe("TeleVyr workspace", { timeout: 20_000 }, () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it.each<[string, () => unknown, boolean, string | null]>([
    ["the switch succeeds", () => null, true, null],
    [
      "the switch is refused",
      () => {
        throw "The window manager refused the overlay.";
      },
      true,
      "The window manager refused the overlay. Your script may appear in screen captures.",
    ],
    [
      "an update is installing",
      () => {
        throw "Olvarn is installing an update and will reopen in a moment.";
      },
      false,
      null,
    ],
  ])("shows no panels until the switch to overlay mode ends: %s", async (_name, reply, shown, alert) => {
    const native = windowSide().handle("set_window_mode", reply);
    const release = native.hold("set_window_mode");
    const onEnd = vi.fn();
    await mount(onEnd);
    // The bar is there at once; the panels and the teleprompter wait for overlay mode.
    expect(screen.getByRole("button", { name: "Hide panels" })).toBeTruthy();
    expect(panels()).toBeNull();
    expect(screen.queryByRole("separator", { name: "Resize notes panel" })).toBeNull();
    expect(screen.queryByRole("tablist", { name: "TeleVyr files" })).toBeNull();
    release();
    for (let i = 0; i < 5; i++) await act(settle);
    expect(panels() !== null).toBe(shown);
    expect(screen.queryByRole("tablist", { name: "TeleVyr files" }) !== null).toBe(shown);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
    expect(onEnd).toHaveBeenCalledTimes(shown ? 0 : 1);
    expect(native.callsOf("set_window_mode")[0]?.args).toEqual({ mode: "overlay", assistant: false });
  });

  it("keeps the teleprompter mounted but out of sight while the panels are collapsed", async () => {
    const native = windowSide();
    await mount();
    const area = panels()!;
    for (const [action, collapsed] of [
      [() => fireEvent.click(screen.getByRole("button", { name: "Hide panels" })), true],
      [() => act(() => native.emit("vyr:show-panels", null)), false],
      [() => act(() => native.emit("vyr:toggle-panels", null)), true],
      [() => act(() => native.emit("vyr:televyr-play", null)), false],
      [() => act(() => native.emit("vyr:toggle-panels", null)), true],
      [() => fireEvent.click(screen.getByRole("button", { name: "Show panels" })), false],
    ] as const) {
      action();
      expect([panels(), area.hidden, screen.queryByTestId("resize-grip") === null]).toEqual([area, collapsed, collapsed]);
    }
  });

  it("collapses through a 260 ms closing animation from the Hide panels button, inert meanwhile, and expands with an entering one", async () => {
    windowSide();
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }));
    const measure = HTMLElement.prototype.getBoundingClientRect;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const box = (left: number, top: number, width: number, height: number) =>
        ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
      if (this.textContent === "Hide panels" || this.textContent === "Show panels") return box(500, 10, 100, 20);
      if (this.classList.contains("overlay-panels")) return box(0, 40, 900, 500);
      return measure.call(this);
    });
    await mount();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const area = panels()!;
      const state = () => [area.hidden, area.hasAttribute("inert"), area.className.replace(/^overlay-panels televyr-workspace__panels\s*/, ""), area.style.transformOrigin];
      const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
      fireEvent.click(screen.getByRole("button", { name: "Hide panels" }));
      expect(state()).toEqual([false, true, "overlay-panels--closing", "550px -20px"]);
      // The teleprompter and the grip stop at once; the area goes when the animation ends.
      expect(screen.queryByTestId("resize-grip")).toBeNull();
      wait(259);
      expect(state()).toEqual([false, true, "overlay-panels--closing", "550px -20px"]);
      wait(1);
      expect(state()).toEqual([true, false, "", ""]);

      fireEvent.click(screen.getByRole("button", { name: "Show panels" }));
      expect(state()).toEqual([false, false, "overlay-panels--entering", "550px -20px"]);
      wait(200);
      expect(state()).toEqual([false, false, "", ""]);

      // Expanding during the closing animation turns it round; the area never goes.
      fireEvent.click(screen.getByRole("button", { name: "Hide panels" }));
      wait(100);
      fireEvent.click(screen.getByRole("button", { name: "Show panels" }));
      expect(state()).toEqual([false, false, "overlay-panels--entering", "550px -20px"]);
      wait(300);
      expect(state()).toEqual([false, false, "", ""]);

      // With reduced motion both are immediate.
      vi.stubGlobal("matchMedia", (query: string) => ({ matches: query.includes("reduce"), media: query, addEventListener() {}, removeEventListener() {} }));
      fireEvent.click(screen.getByRole("button", { name: "Hide panels" }));
      expect(state()).toEqual([true, false, "", ""]);
      fireEvent.click(screen.getByRole("button", { name: "Show panels" }));
      expect(state()).toEqual([false, false, "", ""]);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it.each<[string, number, string[]]>([
    ["wide", 1200, []],
    ["at 1000", 1000, ["overlay--compact"]],
    ["at 620", 620, ["overlay--compact", "overlay--icon-tabs"]],
    ["at 501", 501, ["overlay--compact", "overlay--icon-tabs"]],
    ["at 500", 500, ["overlay--compact", "overlay--icon-tabs", "overlay--no-floating-hint"]],
    ["at 320", 320, ["overlay--compact", "overlay--icon-tabs", "overlay--no-floating-hint"]],
  ])("lays the workspace out by its own width: %s", async (_name, width, classes) => {
    windowSide().handle("plugin:window|is_focused", () => false);
    workspaceWidth(width);
    await mount();
    const region = screen.getByRole("region", { name: "TeleVyr workspace" });
    const rules = ["overlay--compact", "overlay--icon-tabs", "overlay--no-floating-hint"];
    expect(rules.filter((c) => region.classList.contains(c))).toEqual(classes);
    // The unfocused hint is the one the narrow rule hides; the tabs keep their names for readers.
    expect(within(panels()!).getByText(UNFOCUSED_HINT).classList.contains("floating-hint")).toBe(true);
    expect(within(screen.getByRole("tablist", { name: "Views" })).getAllByRole("tab").map((t) => t.querySelector(".tab__label")?.textContent)).toEqual(["Olvarn", "TeleVyr"]);
  });

  it("follows its width as the window is resized, and the unfocused hint follows the focus", async () => {
    const native = windowSide();
    const resize = workspaceWidth(800);
    await mount();
    const region = screen.getByRole("region", { name: "TeleVyr workspace" });
    expect(screen.queryByText(UNFOCUSED_HINT)).toBeNull();
    act(() => native.emit("window://focus-changed", false));
    expect(screen.getByText(UNFOCUSED_HINT)).toBeTruthy();
    for (const [width, narrow] of [[480, true], [500, true], [501, false], [300, true], [900, false]] as const) {
      resize(width);
      expect([width, region.classList.contains("overlay--no-floating-hint")]).toEqual([width, narrow]);
    }
    act(() => native.emit("window://focus-changed", true));
    expect(screen.queryByText(UNFOCUSED_HINT)).toBeNull();
  });

  it("names the disabled assistant tab's reason on keyboard focus and does nothing on a press", async () => {
    windowSide();
    await mount();
    const [assistant, televyr] = within(screen.getByRole("tablist", { name: "Views" })).getAllByRole("tab");
    expect([assistant!.getAttribute("aria-disabled"), assistant!.getAttribute("aria-selected"), televyr!.getAttribute("aria-selected")]).toEqual([
      "true",
      "false",
      "true",
    ]);
    fireEvent.click(assistant!);
    expect(televyr!.getAttribute("aria-selected")).toBe("true");
    act(() => assistant!.focus());
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("The assistant needs an Olvarn account. Sign in to use it.");
    act(() => televyr!.focus());
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toMatch(/^Open your scripts and manual notes\. Play or pause the teleprompter with .+\.$/);
  });

  it.each<[string, [boolean, number], string[], string, string, boolean, boolean, unknown[]]>([
    ["opacity down", [true, 90], ["ctrl", "shift"], "-", "Minus", false, true, [["set_window_opacity", { opacity: 85 }]]],
    ["opacity up, repeats stepping on", [false, 90], ["ctrl", "shift"], "=", "Equal", true, true, [["set_window_opacity", { opacity: 95 }], ["set_window_opacity", { opacity: 100 }]]],
    ["opacity down at the floor", [true, 40], ["ctrl", "shift"], "-", "Minus", false, true, []],
    ["move left while pinned", [true, 90], ["ctrl"], "ArrowLeft", "ArrowLeft", false, true, [["move_pinned_window", { dx: -10, dy: 0 }]]],
    ["move down while not pinned", [false, 90], ["ctrl"], "ArrowDown", "ArrowDown", true, false, []],
    ["held jump up while pinned", [true, 90], ["ctrl", "shift"], "ArrowUp", "ArrowUp", true, true, [["jump_pinned_window", { direction: "up", animate: true }]]],
    ["jump right while not pinned", [false, 90], ["ctrl", "shift"], "ArrowRight", "ArrowRight", false, false, []],
    ["a key without its modifiers", [true, 90], [], "-", "Minus", false, false, []],
  ])("in-window keys: %s", async (_name, controls, mods, key, code, repeat, taken, calls) => {
    const native = windowSide(controls);
    await mount();
    const kept = chord(mods, key, code, repeat);
    for (let i = 0; i < 3; i++) await act(settle);
    expect(windowCalls(native)).toEqual(calls);
    // The window's keys are taken; the others keep their default.
    expect(kept).toBe(!taken);
  });

  it("stops taking the window's keys once it is gone", async () => {
    const native = windowSide();
    const view = await mount();
    view.unmount();
    expect(chord(["ctrl", "shift"], "-", "Minus")).toBe(true);
    await act(settle);
    expect(windowCalls(native)).toEqual([]);
  });

  it("shows the opacity a shortcut set at once and in the menu's window section", async () => {
    const native = windowSide();
    await mount();
    const region = screen.getByRole("region", { name: "TeleVyr workspace" });
    chord(["ctrl", "shift"], "-", "Minus");
    for (let i = 0; i < 3; i++) await act(settle);
    expect(region.style.opacity).toBe("0.85");

    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    const menu = screen.getByRole("dialog", { name: "TeleVyr" });
    const section = within(menu).getByRole("region", { name: "Window" });
    expect(within(section).getByTestId("share-row").textContent).toBe("Hidden from screen share");
    expect(within(section).getByText("Window: Focused")).toBeTruthy();
    const opacity = within(section).getByRole("group", { name: "Opacity" });
    expect(opacity.textContent).toContain("85%");
    fireEvent.click(within(opacity).getByRole("button", { name: "Increase opacity" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(opacity.textContent).toContain("90%");
    expect(native.callsOf("set_window_opacity").map((c) => c.args)).toEqual([{ opacity: 85 }, { opacity: 90 }]);

    // Showing in screen shares and hiding again works within the page.
    fireEvent.click(within(section).getByRole("switch", { name: "Hide from screen share" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(within(section).getByTestId("share-row").textContent).toBe("Visible in screen share");
    fireEvent.click(within(section).getByRole("switch", { name: "Hide from screen share" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(within(section).getByTestId("share-row").textContent).toBe("Hidden from screen share");
    expect(native.callsOf("set_capture_exclusion").map((c) => c.args)).toEqual([{ hidden: false }, { hidden: true }]);

    // Escape closes the menu; so does a press outside it.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "TeleVyr" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.pointerDown(screen.getByRole("tab", { name: "TeleVyr" }));
    expect(screen.queryByRole("dialog", { name: "TeleVyr" })).toBeNull();
  });

  it("keeps the window on top from the bar, and a failure leaves it as it was with the reason shown", async () => {
    const native = windowSide();
    await mount();
    const pin = screen.getByRole("button", { name: "Keep on top" });
    expect(pin.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(pin);
    for (let i = 0; i < 3; i++) await act(settle);
    expect(pin.getAttribute("aria-pressed")).toBe("false");
    // Unpinned, the move keys keep their default.
    expect(chord(["ctrl"], "ArrowUp", "ArrowUp")).toBe(true);
    native.handle("set_window_pinned", () => {
      throw "The window manager refused to keep Olvarn on top.";
    });
    fireEvent.click(pin);
    for (let i = 0; i < 3; i++) await act(settle);
    expect(pin.getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("alert").textContent).toBe("The window manager refused to keep Olvarn on top.");
    expect(native.callsOf("set_window_pinned").map((c) => c.args)).toEqual([{ pinned: false }, { pinned: true }]);
  });

  it("sizes the side panel with the column splitter", async () => {
    windowSide();
    await mount();
    const splitter = screen.getByRole("separator", { name: "Resize notes panel" });
    const side = document.querySelector<HTMLElement>(".televyr__side")!;
    const steps: [() => void, number][] = [
      [() => fireEvent.keyDown(splitter, { key: "ArrowLeft" }), 36],
      [() => fireEvent.keyDown(splitter, { key: "ArrowRight" }), 34],
      [() => fireEvent.keyDown(splitter, { key: "End" }), 60],
      [() => fireEvent.keyDown(splitter, { key: "ArrowLeft" }), 60],
      [() => fireEvent.keyDown(splitter, { key: "Home" }), 20],
      [() => fireEvent.keyDown(splitter, { key: "ArrowRight" }), 20],
      [() => fireEvent.doubleClick(splitter), 34],
    ];
    expect(splitter.getAttribute("aria-valuenow")).toBe("34");
    for (const [step, width] of steps) {
      step();
      expect([splitter.getAttribute("aria-valuenow"), side.style.flexBasis]).toEqual([String(width), `${width}%`]);
    }
    expect(splitter.getAttribute("aria-valuetext")).toBe("Side panel 34% of the width");

    // Dragging: the panel takes the share of the view right of the pointer, within the bounds.
    const view = splitter.parentElement!;
    view.getBoundingClientRect = () => ({ left: 0, right: 1000, width: 1000, top: 0, bottom: 500, height: 500, x: 0, y: 0, toJSON: () => ({}) });
    fireEvent.pointerDown(splitter, { pointerId: 1 });
    for (const [x, width] of [[700, 30], [100, 60], [950, 20]] as const) {
      act(() => {
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: x }));
      });
      expect(splitter.getAttribute("aria-valuenow")).toBe(String(width));
    }
    act(() => {
      window.dispatchEvent(new MouseEvent("pointerup"));
      window.dispatchEvent(new MouseEvent("pointermove", { clientX: 500 }));
    });
    expect(splitter.getAttribute("aria-valuenow")).toBe("20");
  });
});
