// Typing in the open note costs only the editor: the page and its tree render again only when the
// set of unsaved files changes, not for each key.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { StartSessionContext } from "../lib/startSession";
import { settle } from "../test/fakeNative";
import { LibraryBackendContext } from "./backend";
import { LibraryPage } from "./LibraryPage";
import { createMemoryBackend } from "./memoryBackend";

const treeRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("./LibraryTree", async (importOriginal) => {
  const real = await importOriginal<typeof import("./LibraryTree")>();
  return {
    ...real,
    LibraryTree: (props: Parameters<typeof real.LibraryTree>[0]) => {
      treeRenders.count++;
      return real.LibraryTree(props);
    },
  };
});

describe("typing on the library page", () => {
  it.each(["source", "rich"] as const)("renders the tree no more after the first of a burst of keys in the %s editor", async (mode) => {
    localStorage.setItem("vyr.noteMode.page", mode);
    const files: Record<string, string> = { "a.md": "Agenda" };
    for (let i = 0; i < 300; i++) files[`Folder ${i % 10}/Note ${i}.md`] = `Note ${i}`;
    const backend = createMemoryBackend({ notes: files });
    render(
      <MemoryRouter initialEntries={["/notes?file=a.md"]}>
        <LibraryBackendContext.Provider value={backend}>
          <StartSessionContext.Provider value={() => {}}>
            <Routes>
              <Route path="/notes" element={<LibraryPage kind="notes" />} />
            </Routes>
          </StartSessionContext.Provider>
        </LibraryBackendContext.Provider>
      </MemoryRouter>,
    );
    for (let i = 0; i < 3; i++) await act(settle);
    const field = screen.getByLabelText("Note text");
    const type = (text: string) => {
      if (mode === "source") fireEvent.change(field, { target: { value: text } });
      else {
        field.innerHTML = `<p>${text}</p>`;
        fireEvent.input(field);
      }
    };
    // The rich editor converts after the frame that shows the key.
    const frame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    type("Agenda!");
    await frame();
    await act(settle);
    const afterFirst = treeRenders.count;
    for (let i = 0; i < 30; i++) {
      type(`Agenda!${"x".repeat(i + 1)}`);
      await frame();
    }
    expect(treeRenders.count - afterFirst).toBe(0);
    expect(screen.getByRole("treeitem", { name: "a Unsaved" })).toBeTruthy();
    localStorage.removeItem("vyr.noteMode.page");
  });
});
