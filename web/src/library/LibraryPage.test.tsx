import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router";
import { describe, expect, it } from "vitest";
import { flushPendingWork, UNSAVED_WORK_MESSAGE } from "../lib/pendingWork";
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

  it("keeps a note whose file went away while typing: asks before leaving it, and keeps it through Keep editing", async () => {
    const backend = createMemoryBackend({ notes: { "a.md": "Agenda", "b.md": "Other" } });
    await mount(backend, "notes", "/notes?file=a.md");
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Agenda, and the words typed meanwhile" } });
    backend.files.notes.delete("a.md");
    fireEvent.blur(field());
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByText("Not saved. It's no longer in the folder. Refresh the list and retry.")).toBeTruthy();
    // The window regains focus: the listing no longer holds the file, and the note stays open.
    act(() => void window.dispatchEvent(new Event("focus")));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.queryByRole("treeitem", { name: "a" })).toBeNull();
    expect(editorTitle()).toBe("a");

    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    const ask = screen.getByRole("alertdialog", { name: "Your changes to “a” aren't saved" });
    expect(ask.textContent).toContain("Not saved. It's no longer in the folder. Refresh the list and retry.");
    fireEvent.click(within(ask).getByRole("button", { name: "Save again" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(within(ask).getByRole("alert").textContent).toBe("Not saved. It's no longer in the folder. Refresh the list and retry.");
    fireEvent.click(within(ask).getByRole("button", { name: "Keep editing" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(field().value).toBe("Agenda, and the words typed meanwhile");
    expect(await flushPendingWork()).toBe(UNSAVED_WORK_MESSAGE);

    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Discard changes" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(editorTitle()).toBe("b");
    expect(field().value).toBe("Other");
    expect(await flushPendingWork()).toBeNull();
  });

  it("brings back the text of a note left while its save was failing", async () => {
    const backend = createMemoryBackend({ notes: { "a.md": "Agenda", "b.md": "Other" } });
    const write = backend.write;
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    await mount(backend, "notes", "/notes?file=a.md");
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Typed just before switching" } });
    // Left while the save is only pending: nothing to ask yet, and the save fails afterwards.
    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(editorTitle()).toBe("b");
    expect(await flushPendingWork()).toBe(UNSAVED_WORK_MESSAGE);

    fireEvent.click(screen.getByRole("treeitem", { name: "a" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(field().value).toBe("Typed just before switching");
    expect(screen.getByText("Not saved. The disk is full. Free some space and retry.")).toBeTruthy();
    backend.write = write;
    fireEvent.click(screen.getByRole("button", { name: "Save again" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(backend.files.notes.get("a.md")?.text).toBe("Typed just before switching");
    expect(await flushPendingWork()).toBeNull();
  });
});
