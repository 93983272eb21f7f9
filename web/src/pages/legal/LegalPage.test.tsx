import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { describe, expect, it } from "vitest";
import { LEGAL_PATHS, LegalRoute } from "./LegalPage";

function open(entries: string[]) {
  render(
    <MemoryRouter initialEntries={entries} initialIndex={entries.length - 1}>
      <Routes>
        <Route path="/" element={<h1>start</h1>} />
        <Route path="/welcome" element={<h1>sign-in</h1>} />
        {LEGAL_PATHS.map((path) => (
          <Route key={path} path={path} element={<LegalRoute path={path} />} />
        ))}
      </Routes>
    </MemoryRouter>,
  );
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

const GESTURES: [string, () => void][] = [
  ["the Back link", () => fireEvent.click(screen.getByRole("button", { name: "Back" }))],
  ["Alt+Left", () => fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true })],
  ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
  ["Backspace", () => fireEvent.keyDown(window, { key: "Backspace" })],
  ["the mouse's back button", () => fireEvent.mouseUp(window, { button: 3 })],
];

describe("legal pages in the desktop build", () => {
  it.each(GESTURES)("go back to the sign-in page they were opened from with %s", async (_, gesture) => {
    open(["/welcome", "/terms"]);
    expect(heading()).toBe("Terms of Service");
    await act(async () => gesture());
    expect(heading()).toBe("sign-in");
  });

  it.each(GESTURES)("go to the start with %s when they are the first page", async (_, gesture) => {
    open(["/privacy"]);
    await act(async () => gesture());
    expect(heading()).toBe("start");
  });

  it.each<[string, () => void]>([
    ["Left alone", () => fireEvent.keyDown(window, { key: "ArrowLeft" })],
    ["Ctrl+Backspace", () => fireEvent.keyDown(window, { key: "Backspace", ctrlKey: true })],
    ["Alt+Escape", () => fireEvent.keyDown(window, { key: "Escape", altKey: true })],
    ["a left click", () => fireEvent.mouseUp(window, { button: 0 })],
    ["the mouse's forward button", () => fireEvent.mouseUp(window, { button: 4 })],
  ])("stay with %s", async (_, gesture) => {
    open(["/welcome", "/terms"]);
    await act(async () => gesture());
    expect(heading()).toBe("Terms of Service");
  });
});
