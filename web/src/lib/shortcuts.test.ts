import { afterEach, describe, expect, it } from "vitest";
import { DEFAULT_BINDINGS, isDesktopBinding, isValidBinding, keyName, loadBindings, matchesShortcut, pressedKeys, trackPressedKeys } from "./shortcuts";

function store(value: unknown) {
  localStorage.setItem("vyr.shortcuts", typeof value === "string" ? value : JSON.stringify(value));
}

describe("binding rules", () => {
  it.each([
    ["Ctrl+Shift+Space", true, true],
    ["Shift+A", true, false],
    ["Ctrl+Shift+1", true, false],
    ["Alt+F5", true, false],
    ["Meta+Period", true, true],
    ["Ctrl+A+B", true, false],
    ["Shift+Space", true, false],
    ["A", false, false],
    ["Ctrl+Ctrl", false, false],
    ["Ctrl+Alt+Shift+A", false, false],
    ["Ctrl+Dead", false, false],
    ["Ctrl+a", false, false],
  ])("%s: valid %s, desktop %s", (binding, valid, desktop) => {
    expect(isValidBinding(binding)).toBe(valid);
    expect(isDesktopBinding(binding)).toBe(desktop);
  });

  it.each([
    [{ code: "ControlRight" }, "Ctrl"],
    [{ code: "MetaLeft" }, "Meta"],
    [{ code: "KeyZ" }, "Z"],
    [{ code: "Digit7" }, "7"],
    [{ code: "ArrowLeft" }, "ArrowLeft"],
    [{ code: "Unidentified" }, null],
    [{ code: "" }, null],
    [{ code: "KeyA", isComposing: true }, null],
  ])("key code %j is named %j", (event, name) => {
    expect(keyName({ isComposing: false, ...event })).toBe(name);
  });
});

describe("loadBindings", () => {
  it("gives the defaults for nothing stored or unreadable storage", () => {
    expect(loadBindings()).toEqual(DEFAULT_BINDINGS);
    store("{not json");
    expect(loadBindings()).toEqual(DEFAULT_BINDINGS);
  });

  it("falls back per action and keeps the other stored bindings", () => {
    store({ screenshot: "X", answer: "Alt+Q", copyAnswer: "Shift+A" });
    const bindings = loadBindings();
    expect([bindings.screenshot, bindings.answer, bindings.copyAnswer]).toEqual(["Ctrl+Shift+X", "Alt+Q", "Ctrl+Shift+C"]);
  });

  it("resets an action that took a fallen-back action's default", () => {
    store({ answer: "Ctrl+Shift+X", screenshot: 5 });
    const bindings = loadBindings();
    expect([bindings.screenshot, bindings.answer]).toEqual(["Ctrl+Shift+X", "Ctrl+Shift+Z"]);
  });

  it("gives all defaults when two stored bindings clash", () => {
    store({ moveLeft: "Alt+J", moveRight: "Alt+J", answer: "Alt+Q" });
    expect(loadBindings()).toEqual(DEFAULT_BINDINGS);
  });
});

describe("matchesShortcut", () => {
  let stop: () => void = () => {};
  afterEach(() => stop());

  function press(code: string, flags: Partial<KeyboardEventInit> = {}, target: EventTarget = window): KeyboardEvent {
    const event = new KeyboardEvent("keydown", { code, bubbles: true, ...flags });
    target.dispatchEvent(event);
    return event;
  }

  it("matches only when exactly the binding's keys are held", () => {
    stop = trackPressedKeys();
    press("ControlLeft", { ctrlKey: true });
    press("ShiftLeft", { ctrlKey: true, shiftKey: true });
    const z = press("KeyZ", { ctrlKey: true, shiftKey: true });
    expect(matchesShortcut(z, "Ctrl+Shift+Z")).toBe(true);
    expect(matchesShortcut(z, "Ctrl+Z")).toBe(false);
    const repeat = press("KeyZ", { ctrlKey: true, shiftKey: true, repeat: true });
    expect(matchesShortcut(repeat, "Ctrl+Shift+Z")).toBe(false);
    expect(matchesShortcut(repeat, "Ctrl+Shift+Z", { repeat: true })).toBe(true);
  });

  it("ignores plain-key combinations while typing, but not those with Ctrl", () => {
    const input = document.createElement("input");
    document.body.append(input);
    stop = trackPressedKeys();
    press("ShiftLeft", { shiftKey: true }, input);
    const shiftEnter = press("Enter", { shiftKey: true }, input);
    expect(matchesShortcut(shiftEnter, "Shift+Enter")).toBe(false);
    window.dispatchEvent(new Event("blur"));
    press("ControlLeft", { ctrlKey: true }, input);
    press("ShiftLeft", { ctrlKey: true, shiftKey: true }, input);
    const ctrlShiftEnter = press("Enter", { ctrlKey: true, shiftKey: true }, input);
    expect(matchesShortcut(ctrlShiftEnter, "Ctrl+Shift+Enter")).toBe(true);
    input.remove();
  });

  it("drops held keys when Meta is released, on blur, and when the last user stops", () => {
    stop = trackPressedKeys();
    const second = trackPressedKeys();
    press("MetaLeft", { metaKey: true });
    press("KeyK", { metaKey: true });
    window.dispatchEvent(new KeyboardEvent("keyup", { code: "MetaLeft" }));
    expect([...pressedKeys()]).toEqual([]);
    press("KeyK");
    window.dispatchEvent(new Event("blur"));
    expect(pressedKeys().size).toBe(0);
    press("KeyK");
    second();
    expect(pressedKeys().has("K")).toBe(true);
    stop();
    expect(pressedKeys().size).toBe(0);
  });
});
