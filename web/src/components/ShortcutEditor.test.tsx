import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ShortcutEditor } from "./ShortcutEditor";
import { FakeNative, settle } from "../test/fakeNative";
import { namesWithoutLabel } from "../test/names";

const row = (label: string) => screen.getByText(label).closest("tr") as HTMLElement;

describe("shortcut editor", () => {
  it("names each key slot by the key it shows, then its place in the action", () => {
    new FakeNative().install({ desktop: false });
    render(<ShortcutEditor />);
    expect(namesWithoutLabel(document.body)).toEqual([]);
    const slots = within(row("Suggest an answer")).getAllByRole("button").filter((b) => b.classList.contains("slot"));
    expect(slots.map((b) => b.getAttribute("aria-label"))).toEqual([
      "Ctrl, key 1 of Suggest an answer",
      "Shift, key 2 of Suggest an answer",
      "Z, key 3 of Suggest an answer",
    ]);
    fireEvent.click(slots[2]!);
    expect(slots[2]!.getAttribute("aria-label")).toBe("Press key…, key 3 of Suggest an answer");
  });

  it("records a held combination in the order pressed and saves it on the first release", async () => {
    new FakeNative().install({ desktop: false });
    render(<ShortcutEditor />);
    const press = within(row("Focus message")).getByText("Ctrl+Shift+Enter").closest("button") as HTMLElement;
    fireEvent.click(press);
    expect(press.textContent).toContain("Hold 2 or 3 keys…");
    fireEvent.keyDown(press, { code: "AltLeft", altKey: true });
    fireEvent.keyDown(press, { code: "ShiftLeft", altKey: true, shiftKey: true });
    fireEvent.keyDown(press, { code: "KeyM", altKey: true, shiftKey: true });
    fireEvent.keyDown(press, { code: "KeyM", altKey: true, shiftKey: true, repeat: true });
    fireEvent.keyUp(press, { code: "KeyM", altKey: true, shiftKey: true });
    await act(settle);
    expect(screen.getByText("Focus message shortcut saved.")).toBeTruthy();
    expect(document.activeElement).toBe(press);
    expect(JSON.parse(localStorage.getItem("vyr.shortcuts") ?? "{}").focusComposer).toBe("Alt+Shift+M");
  });

  it("clears a recording of a fourth key and refuses a lone key on release", async () => {
    new FakeNative().install({ desktop: false });
    render(<ShortcutEditor />);
    const press = within(row("Lower opacity")).getByText("Ctrl+Shift+Minus").closest("button") as HTMLElement;
    fireEvent.click(press);
    for (const code of ["ControlLeft", "AltLeft", "ShiftLeft", "KeyQ"]) fireEvent.keyDown(press, { code });
    expect(screen.getByText("Use at most three keys.")).toBeTruthy();
    fireEvent.keyDown(press, { code: "KeyP" });
    fireEvent.keyUp(press, { code: "KeyP" });
    await act(settle);
    expect(screen.getByText("Hold two or three different keys together.")).toBeTruthy();
    expect(localStorage.getItem("vyr.shortcuts")).toBeNull();
  });

  it("edits one slot, removes a key with Backspace and offers Save only for a usable change", async () => {
    new FakeNative().install({ desktop: false });
    render(<ShortcutEditor />);
    const r = row("Suggest an answer");
    const slots = within(r).getAllByRole("button", { name: /, key \d of Suggest an answer$/ });
    const save = within(r).getByText("Save") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.click(slots[2]!);
    fireEvent.keyDown(slots[2]!, { code: "ShiftRight", key: "Shift" });
    expect(screen.getByText("Use a different key in each slot.")).toBeTruthy();
    fireEvent.keyDown(slots[2]!, { code: "KeyK", key: "k" });
    expect(slots[2]!.textContent).toBe("K");
    expect(save.disabled).toBe(false);
    fireEvent.click(slots[0]!);
    fireEvent.keyDown(slots[0]!, { key: "Backspace", code: "Backspace" });
    expect(slots.map((s) => s.textContent)).toEqual(["Shift", "K", "Add key"]);
    expect(save.disabled).toBe(false);
    save.focus();
    fireEvent.click(save);
    await act(settle);
    expect(JSON.parse(localStorage.getItem("vyr.shortcuts") ?? "{}").answer).toBe("Shift+K");
    // Save has nothing left to save and is off: focus is on the press button showing the binding.
    expect(save.disabled).toBe(true);
    expect(document.activeElement).toBe(within(r).getByText("Shift+K", { selector: ".press__binding" }).closest("button"));
  });

  it("keeps the desktop actions disabled in the website build", () => {
    new FakeNative().install({ desktop: false });
    render(<ShortcutEditor />);
    const slots = within(row("Add screenshot")).getAllByRole("button", { name: /, key \d of Add screenshot$/ });
    expect(slots.every((s) => (s as HTMLButtonElement).disabled)).toBe(true);
  });
});
