import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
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

async function mount() {
  clearMemory();
  const backend = createMemoryBackend({ scripts: { "pitch.md": "# Hello\n\nGood morning." } });
  const view = render(
    <LibraryBackendContext.Provider value={backend}>
      <TeleVyrWorkspace script={null} onEnd={() => {}} />
    </LibraryBackendContext.Provider>,
  );
  for (let i = 0; i < 5; i++) await act(settle);
  return view;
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
