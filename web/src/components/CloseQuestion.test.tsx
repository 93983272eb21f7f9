import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { registerPendingWork } from "../lib/pendingWork";
import { endSessionAndQuit } from "../lib/startSession";
import { UpdateProvider } from "../lib/useUpdates";
import { DocumentStore } from "../library/documentStore";
import { createMemoryBackend } from "../library/memoryBackend";
import { FakeNative, settle } from "../test/fakeNative";
import { CLOSE_REQUESTED_EVENT, CloseQuestion, INPUT_MARK_KEY, MEETING_SAVING_TITLE, NOT_CLOSED_TITLE, UNSAVED_TITLE } from "./CloseQuestion";

const DISK_FULL = "The disk is full. Free some space and retry.";

/** Settles the page's work, a few frames included (the close waits for the frame of the last key). */
async function settled() {
  for (let i = 0; i < 4; i++) {
    await act(settle);
    await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  }
}

function native() {
  return new FakeNative()
    .handle("get_update_status", () => ({ revision: 1, state: "idle", currentVersion: "1.5.0", buildCommit: "dev", available: null, progress: null, message: null, checkedAt: null }))
    .handle("set_unsaved_work", () => null)
    .handle("answer_close_request", () => null)
    .handle("end_session_and_quit", () => null)
    .install();
}

const answers = (fake: FakeNative) => fake.callsOf("answer_close_request").map((c) => (c.args as { close: boolean }).close);
const reported = (fake: FakeNative) => fake.callsOf("set_unsaved_work").map((c) => (c.args as { unsaved: boolean }).unsaved);

/** A note typed into; its saves fail until `heal` is called. */
async function typedNote(text: string, failing: boolean) {
  const backend = createMemoryBackend({ notes: { "Acme call.md": "Agenda" } });
  const write = backend.write;
  if (failing) backend.write = () => Promise.reject(new Error(DISK_FULL));
  const store = new DocumentStore(backend, "notes", "Acme call.md");
  await act(() => store.open());
  act(() => store.setText(text));
  return { backend, store, heal: () => (backend.write = write) };
}

const stores: DocumentStore[] = [];
afterEach(async () => {
  for (const store of stores.splice(0)) await store.discard();
  FakeNative.uninstall();
});

describe("the close question", () => {
  it("writes a note typed a moment ago and lets the window close without asking", async () => {
    const fake = native();
    render(<CloseQuestion />);
    await settled();
    expect(reported(fake)).toEqual([false]);
    const { backend, store } = await typedNote("Typed just before Alt+F4", false);
    stores.push(store);
    await settled();
    expect(reported(fake)).toEqual([false, true]);

    act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
    await settled();
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Typed just before Alt+F4");
    expect(answers(fake)).toEqual([true]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(reported(fake).at(-1)).toBe(false);
  });

  it("writes the keys that reach the page after the close was asked for, while the first save runs", async () => {
    const fake = native();
    render(<CloseQuestion />);
    const { backend, store } = await typedNote("Typed", false);
    stores.push(store);
    // The last keys, still on their way when the close came, land while the note is written.
    const write = backend.write;
    let late = true;
    backend.write = (...args) => {
      if (late) {
        late = false;
        store.setText("Typed, and the last keys");
      }
      return write(...args);
    };
    act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
    await settled();
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Typed, and the last keys");
    expect(answers(fake)).toEqual([true]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("answers a close that marked the keyboard input only once the mark came through, after the keys before it", async () => {
    const fake = native();
    render(<CloseQuestion />);
    const { backend, store } = await typedNote("Typed", false);
    stores.push(store);
    act(() => fake.emit(CLOSE_REQUESTED_EVENT, { inputMark: true }));
    await settled();
    expect(answers(fake)).toEqual([]);
    // The keys the web view still held, then its mark.
    act(() => store.setText("Typed, then the keys still on their way"));
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: INPUT_MARK_KEY })));
    await settled();
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Typed, then the keys still on their way");
    expect(answers(fake)).toEqual([true]);

    // A mark that comes through before its question lets that question go on at once.
    act(() => store.setText("Typed again"));
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: INPUT_MARK_KEY })));
    act(() => fake.emit(CLOSE_REQUESTED_EVENT, { inputMark: true }));
    await settled();
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Typed again");
    expect(answers(fake)).toEqual([true, true]);
  });

  it("opens the question with focus on no button, so that a late key answers nothing", async () => {
    const fake = native();
    render(<CloseQuestion />);
    const { store } = await typedNote("Refused", true);
    stores.push(store);
    act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
    await settled();
    const ask = screen.getByRole("dialog", { name: UNSAVED_TITLE });
    expect(ask.contains(document.activeElement)).toBe(true);
    expect(document.activeElement?.tagName).not.toBe("BUTTON");
    fireEvent.click(within(ask).getByRole("button", { name: "Keep editing" }));
    await settled();
  });

  it("asks when a save fails: Keep editing keeps the window, the next close asks again, Save again closes once saved", async () => {
    const fake = native();
    // As in the window: the update's guard, which waits for open dialogs, is registered too.
    render(
      <UpdateProvider>
        <CloseQuestion />
      </UpdateProvider>,
    );
    const { backend, store, heal } = await typedNote("Words the disk refused", true);
    stores.push(store);

    act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
    await settled();
    expect(answers(fake)).toEqual([false]);
    let ask = screen.getByRole("dialog", { name: UNSAVED_TITLE });
    expect(ask.textContent).toContain(`Acme call: Not saved. ${DISK_FULL}`);
    fireEvent.click(within(ask).getByRole("button", { name: "Keep editing" }));
    await settled();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(answers(fake)).toEqual([false]);
    expect(store.text).toBe("Words the disk refused");

    act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
    await settled();
    ask = screen.getByRole("dialog", { name: UNSAVED_TITLE });
    fireEvent.click(within(ask).getByRole("button", { name: "Save again" }));
    await settled();
    expect(within(ask).getByRole("alert").textContent).toBe(`“Acme call”: Not saved. ${DISK_FULL}`);
    heal();
    fireEvent.click(within(ask).getByRole("button", { name: "Save again" }));
    await settled();
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Words the disk refused");
    expect(answers(fake)).toEqual([false, false, true]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Save again leaves a file that changed on disk as it is, and asks about it", async () => {
    const fake = native();
    render(
      <UpdateProvider>
        <CloseQuestion />
      </UpdateProvider>,
    );
    const { backend, store } = await typedNote("Mine", false);
    stores.push(store);
    // Another program writes the file first: the save meets a conflict.
    await backend.write("notes", "Acme call.md", "Theirs", String(backend.files.notes.get("Acme call.md")!.version));
    await act(() => store.flush());
    act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
    await settled();
    const ask = screen.getByRole("dialog", { name: UNSAVED_TITLE });
    expect(ask.textContent).toContain("Acme call: This file changed on disk.");
    fireEvent.click(within(ask).getByRole("button", { name: "Save again" }));
    await settled();
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Theirs");
    expect(within(ask).getByRole("alert").textContent).toBe("“Acme call”: This file changed on disk.");
    expect(answers(fake)).toEqual([false]);
    expect(store.text).toBe("Mine");
    fireEvent.click(within(ask).getByRole("button", { name: "Discard changes and close" }));
    await settled();
    expect(answers(fake)).toEqual([false, true]);
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Theirs");
  });

  it("Close Olvarn asks the same: kept editing stays in the session, discarding quits", async () => {
    const fake = native();
    render(<CloseQuestion />);
    const { backend, store } = await typedNote("Unsaved words", true);
    stores.push(store);

    let quit: Promise<string> = Promise.resolve("");
    act(() => void (quit = endSessionAndQuit()));
    await settled();
    fireEvent.click(within(screen.getByRole("dialog", { name: UNSAVED_TITLE })).getByRole("button", { name: "Keep editing" }));
    expect(await quit).toBe("stayed");
    expect(fake.callsOf("end_session_and_quit")).toEqual([]);

    act(() => void (quit = endSessionAndQuit()));
    await settled();
    fireEvent.click(within(screen.getByRole("dialog", { name: UNSAVED_TITLE })).getByRole("button", { name: "Discard changes and close" }));
    expect(await quit).toBe("quitting");
    expect(fake.callsOf("end_session_and_quit")).toHaveLength(1);
    expect(backend.files.notes.get("Acme call.md")?.text).toBe("Agenda");
    expect(store.holdsUnsaved).toBe(false);
  });

  it("says why when other work holds the close, and closes anyway only when told", async () => {
    const fake = native();
    render(<CloseQuestion />);
    await settled();
    const stop = registerPendingWork(() => false, "A file is still uploading. Wait for it, then try again.");
    try {
      act(() => fake.emit(CLOSE_REQUESTED_EVENT, {}));
      await settled();
      const ask = screen.getByRole("dialog", { name: NOT_CLOSED_TITLE });
      expect(ask.textContent).toContain("A file is still uploading. Wait for it, then try again.");
      fireEvent.click(within(ask).getByRole("button", { name: "Close anyway" }));
      await settled();
      expect(answers(fake)).toEqual([false, true]);
    } finally {
      stop();
    }
  });

  // The meeting the session just ended is still on its way when the exit's bound passes: each of
  // the user's ways out of the question gives the native side exactly one answer, and a note not
  // yet saved is not asked about here (the native side asked about it first).
  it.each([
    ["close", "Wait", (ask: HTMLElement) => fireEvent.click(within(ask).getByRole("button", { name: "Wait" })), false],
    ["close", "Escape", (ask: HTMLElement) => fireEvent.keyDown(ask, { key: "Escape" }), false],
    ["close", "Close anyway", (ask: HTMLElement) => fireEvent.click(within(ask).getByRole("button", { name: "Close anyway" })), true],
    ["install", "Wait", (ask: HTMLElement) => fireEvent.click(within(ask).getByRole("button", { name: "Wait" })), false],
    ["install", "Install anyway", (ask: HTMLElement) => fireEvent.click(within(ask).getByRole("button", { name: "Install anyway" })), true],
  ] as const)("asks about a meeting still being saved before a %s; %s answers once", async (action, _way, leave, close) => {
    const fake = native();
    render(<CloseQuestion />);
    await settled();
    act(() => fake.emit(CLOSE_REQUESTED_EVENT, { reason: "meeting", action }));
    await settled();
    const ask = screen.getByRole("alertdialog", { name: MEETING_SAVING_TITLE });
    expect(document.activeElement).toBe(within(ask).getByRole("button", { name: "Wait" }));
    expect(answers(fake)).toEqual([]);
    leave(ask);
    await settled();
    expect(answers(fake)).toEqual([close]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
