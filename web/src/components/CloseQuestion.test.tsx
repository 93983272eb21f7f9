import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { registerPendingWork } from "../lib/pendingWork";
import { endSessionAndQuit } from "../lib/startSession";
import { DocumentStore } from "../library/documentStore";
import { createMemoryBackend } from "../library/memoryBackend";
import { FakeNative, settle } from "../test/fakeNative";
import { CLOSE_REQUESTED_EVENT, CloseQuestion, MEETING_SAVING_TITLE, NOT_CLOSED_TITLE, UNSAVED_TITLE } from "./CloseQuestion";

const DISK_FULL = "The disk is full. Free some space and retry.";

async function settled() {
  for (let i = 0; i < 4; i++) await act(settle);
}

function native() {
  return new FakeNative()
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

  it("asks when a save fails: Keep editing keeps the window, the next close asks again, Save again closes once saved", async () => {
    const fake = native();
    render(<CloseQuestion />);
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
