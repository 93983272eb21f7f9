import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from "react-router";
import { leaveThen } from "../lib/leaveGuard";
import { describe, expect, it } from "vitest";
import { flushPendingWork, UNSAVED_WORK_MESSAGE } from "../lib/pendingWork";
import { StartSessionContext } from "../lib/startSession";
import { settle } from "../test/fakeNative";
import { LibraryBackendContext } from "./backend";
import { FOLDER_MISSING, LibraryPage } from "./LibraryPage";
import { createMemoryBackend, type MemoryBackend } from "./memoryBackend";

function Where() {
  const location = useLocation();
  const navigate = useNavigate();
  return (
    <>
      <output data-testid="where">{location.search}</output>
      <output data-testid="path">{location.pathname}</output>
      {/* The side navigation's way out, and a route change that asks no one. */}
      <button type="button" onClick={() => leaveThen(() => navigate("/dashboard"))}>Go to the dashboard</button>
      <button type="button" onClick={() => navigate("/elsewhere")}>Leave without asking</button>
      <button type="button" onClick={() => navigate("/notes")}>Back to notes</button>
    </>
  );
}

async function mount(backend: MemoryBackend, kind: "notes" | "scripts", at: string) {
  render(
    <MemoryRouter initialEntries={[at]}>
      <LibraryBackendContext.Provider value={backend}>
        <StartSessionContext.Provider value={() => {}}>
          <Routes>
            <Route path={`/${kind}`} element={<LibraryPage kind={kind} />} />
            <Route path="*" element={null} />
          </Routes>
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
    // The window regains focus: the listing no longer holds the file, but the tree still lists the
    // note, marked unsaved, and it stays open.
    act(() => void window.dispatchEvent(new Event("focus")));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.queryByRole("treeitem", { name: "a" })).toBeNull();
    expect(screen.getByRole("treeitem", { name: "a Unsaved" })).toBeTruthy();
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

  it("writes a note typed a moment ago before leaving it, and asks when that save fails", async () => {
    const backend = createMemoryBackend({ notes: { "a.md": "Agenda", "b.md": "Other" } });
    const write = backend.write;
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    await mount(backend, "notes", "/notes?file=a.md");
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Typed just before switching" } });
    // Left while the save is only waiting: it is written at once, fails, and the user is asked.
    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    for (let i = 0; i < 3; i++) await act(settle);
    const ask = screen.getByRole("alertdialog", { name: "Your changes to “a” aren't saved" });
    expect(ask.textContent).toContain("Not saved. The disk is full. Free some space and retry.");
    expect(editorTitle()).toBe("a");
    fireEvent.click(within(ask).getByRole("button", { name: "Keep editing" }));
    expect(field().value).toBe("Typed just before switching");

    backend.write = write;
    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Save again" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(editorTitle()).toBe("b");
    expect(backend.files.notes.get("a.md")?.text).toBe("Typed just before switching");
    expect(await flushPendingWork()).toBeNull();
  });

  it("asks before the app's navigation leaves a note whose save failed, and keeps text left unsaved listed", async () => {
    const backend = createMemoryBackend({ notes: { "a.md": "Agenda", "b.md": "Other" } });
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    await mount(backend, "notes", "/notes?file=a.md");
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Typed, then the sidebar" } });
    fireEvent.click(screen.getByRole("button", { name: "Go to the dashboard" }));
    for (let i = 0; i < 3; i++) await act(settle);
    const ask = screen.getByRole("alertdialog", { name: "Your changes to “a” aren't saved" });
    fireEvent.click(within(ask).getByRole("button", { name: "Keep editing" }));
    expect(screen.getByTestId("path").textContent).toBe("/notes");
    expect(field().value).toBe("Typed, then the sidebar");

    // A route change the page cannot stop (a session starting) leaves the text in memory: the tree
    // lists the note as unsaved when the page comes back, and opening it brings the text back.
    fireEvent.click(screen.getByRole("button", { name: "Leave without asking" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByTestId("path").textContent).toBe("/elsewhere");
    fireEvent.click(screen.getByRole("button", { name: "Back to notes" }));
    for (let i = 0; i < 3; i++) await act(settle);
    fireEvent.click(screen.getByRole("treeitem", { name: "a Unsaved" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(field().value).toBe("Typed, then the sidebar");
    expect(await flushPendingWork()).toBe(UNSAVED_WORK_MESSAGE);
  });

  it("keeps a note whose text is only in memory reachable when its folder is gone", async () => {
    const backend = createMemoryBackend({ notes: { "Calls/a.md": "Agenda", "b.md": "Other" } });
    backend.write = () => Promise.reject(new Error("This folder can't be found. Choose another folder or use the default."));
    await mount(backend, "notes", "/notes?file=Calls/a.md");
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Typed before the folder moved" } });
    fireEvent.blur(field());
    for (let i = 0; i < 3; i++) await act(settle);
    // The folder is renamed away: the listing fails, and the page is opened again.
    backend.list = () => Promise.reject(new Error(FOLDER_MISSING));
    fireEvent.click(screen.getByRole("button", { name: "Leave without asking" }));
    for (let i = 0; i < 3; i++) await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Back to notes" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByRole("alert").textContent).toContain(FOLDER_MISSING);
    fireEvent.click(screen.getByRole("treeitem", { name: "Calls" }));
    fireEvent.click(screen.getByRole("treeitem", { name: "a Unsaved" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(field().value).toBe("Typed before the folder moved");
    expect(screen.queryByRole("treeitem", { name: "b" })).toBeNull();
  });
});
