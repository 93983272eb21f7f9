import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router";
import { describe, expect, it } from "vitest";
import { StartSessionContext } from "../lib/startSession";
import { settle } from "../test/fakeNative";
import { LibraryBackendContext } from "./backend";
import { LibraryPage } from "./LibraryPage";
import { createMemoryBackend, type MemoryBackend } from "./memoryBackend";

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.search}</output>;
}

async function mount(backend: MemoryBackend, kind: "notes" | "scripts", at: string) {
  render(
    <MemoryRouter initialEntries={[at]}>
      <LibraryBackendContext.Provider value={backend}>
        <StartSessionContext.Provider value={() => {}}>
          <LibraryPage kind={kind} />
          <Where />
        </StartSessionContext.Provider>
      </LibraryBackendContext.Provider>
    </MemoryRouter>,
  );
  for (let i = 0; i < 3; i++) await act(settle);
}

const editorTitle = () => within(screen.getByRole("region", { name: "Editor" })).getByRole("heading").textContent;

describe("library page", () => {
  it("ignores a file parameter that is not in the listing", async () => {
    await mount(createMemoryBackend({ notes: { "a.md": "A" } }), "notes", "/notes?file=gone.md");
    expect(editorTitle()).toBe("No note open");
    expect(screen.getByText("Choose a note on the left, or make a new one.")).toBeTruthy();
  });

  it("keeps the open file through a rename of its folder and closes it when the folder is deleted", async () => {
    const backend = createMemoryBackend({ scripts: { "Clients/Acme/pitch.md": "# Hi" } });
    await mount(backend, "scripts", "/scripts?file=Clients%2FAcme%2Fpitch.md");
    expect(editorTitle()).toBe("pitch");
    expect((screen.getByLabelText("Script text") as HTMLTextAreaElement).value).toBe("# Hi");
    fireEvent.click(screen.getByText("Clients"));
    fireEvent.click(screen.getByText("Clients"));
    fireEvent.click(screen.getByRole("button", { name: "Folder options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Rename" }));
    const field = screen.getByLabelText("Name");
    fireEvent.change(field, { target: { value: "Customers" } });
    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByText("Renamed.")).toBeTruthy();
    expect(screen.getByTestId("where").textContent).toBe("?file=Customers%2FAcme%2Fpitch.md");
    expect(screen.getByRole("treeitem", { name: "Acme" })).toBeTruthy();
    expect(editorTitle()).toBe("pitch");

    fireEvent.click(screen.getByRole("button", { name: "Folder options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("“Customers” and everything in it will move to the Trash.");
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByText("Folder moved to the Trash.")).toBeTruthy();
    expect(editorTitle()).toBe("No script open");
    expect([...backend.files.scripts.keys()]).toEqual([]);
  });

  it("creates a note with the name rules and opens it", async () => {
    const backend = createMemoryBackend({ notes: {} });
    await mount(backend, "notes", "/notes");
    expect(screen.getByText("No notes yet")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New note" }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "nul" } });
    fireEvent.click(screen.getByRole("button", { name: "Create note" }));
    expect(screen.getByRole("alert").textContent).toBe("That name is reserved on Windows. Choose another.");
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Acme call" } });
    fireEvent.click(screen.getByRole("button", { name: "Create note" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByText("Note Acme call created.")).toBeTruthy();
    expect(backend.files.notes.has("Acme call.md")).toBe(true);
    expect(editorTitle()).toBe("Acme call");
  });
});
