// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPendingWork, UNSAVED_WORK_MESSAGE } from "../lib/pendingWork";
import { DocumentStore, SAVE_DELAY_MS, watchDocuments } from "./documentStore";
import { createMemoryBackend, type MemoryBackend } from "./memoryBackend";

async function drain() {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

describe("document store", () => {
  let backend: MemoryBackend;
  let writes: string[];
  let store: DocumentStore;

  beforeEach(async () => {
    vi.useFakeTimers();
    backend = createMemoryBackend({ notes: { "call.md": "first" } });
    writes = [];
    const write = backend.write;
    backend.write = (kind, path, text, version) => {
      writes.push(text);
      return write(kind, path, text, version);
    };
    store = new DocumentStore(backend, "notes", "call.md");
    await store.open();
  });

  afterEach(() => {
    // Each test's document is thrown away, so that what one test left unsaved is not reported in the next.
    store.close();
    void store.discard();
    vi.useRealTimers();
  });

  const disk = () => backend.files.notes.get("call.md")?.text;

  it("writes nothing while typing continues, then once 800 ms after the last key", async () => {
    expect(store.snapshot.load).toEqual({ state: "ready" });
    for (let i = 0; i < 20; i++) {
      store.setText(`first${"x".repeat(i + 1)}`);
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 100);
    }
    expect(writes).toEqual([]);
    expect(store.snapshot.save).toEqual({ state: "pending" });
    await vi.advanceTimersByTimeAsync(100);
    await drain();
    expect(writes).toEqual([`first${"x".repeat(20)}`]);
    expect(store.snapshot.save).toEqual({ state: "saved" });
    expect(disk()).toBe(`first${"x".repeat(20)}`);
  });

  it("announces a change of the unsaved state, never a keystroke that leaves it as it was", async () => {
    const seen: string[] = [];
    const stop = watchDocuments(() => seen.push(`${store.holdsUnsaved} ${store.snapshot.save.state}`));
    for (let i = 0; i < 50; i++) store.setText(`first${"x".repeat(i + 1)}`);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await drain();
    stop();
    // Turned unsaved by the first key, saving, saved, then on disk once the write has settled.
    expect(seen).toEqual(["true pending", "true saving", "true saved", "false saved"]);
  });

  it("writes at once on flush (blur), and saves edits made during a write afterwards", async () => {
    store.setText("one");
    const first = store.flush();
    store.setText("two");
    void store.flush();
    await first;
    await drain();
    await vi.runAllTimersAsync();
    expect(writes).toEqual(["one", "two"]);
    expect(disk()).toBe("two");
    expect(store.snapshot.save).toEqual({ state: "saved" });
  });

  it("keeps a conflict until Keep mine, which overwrites the file and ends saved", async () => {
    backend.touch("notes", "call.md", "changed elsewhere");
    store.setText("mine");
    await store.flush();
    expect(store.snapshot.save).toEqual({ state: "conflict" });
    store.setText("mine, still typing");
    await vi.advanceTimersByTimeAsync(5 * SAVE_DELAY_MS);
    await store.flush();
    expect(store.snapshot.save).toEqual({ state: "conflict" });
    expect(writes).toEqual(["mine"]);
    expect(disk()).toBe("changed elsewhere");
    await store.keepMine();
    expect(store.snapshot.save).toEqual({ state: "saved" });
    expect(disk()).toBe("mine, still typing");
  });

  it("Reload drops the local text for the file's", async () => {
    backend.touch("notes", "call.md", "theirs");
    store.setText("mine");
    await store.flush();
    await store.reload();
    expect(store.snapshot).toMatchObject({ text: "theirs", save: { state: "idle" } });
    expect(await flushPendingWork()).toBeNull();
  });

  it("keeps the text dirty after a failed write and says why", async () => {
    backend.write = () => Promise.reject(new Error("Another app is using this file. Close it there and retry."));
    store.setText("lost?");
    await store.flush();
    expect(store.snapshot.save).toEqual({ state: "error", message: "Another app is using this file. Close it there and retry." });
    const pending = flushPendingWork(1000);
    await vi.advanceTimersByTimeAsync(10);
    expect(await pending).toBe(UNSAVED_WORK_MESSAGE);
  });

  it("is waited for by flushPendingWork after being closed while its save runs", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const write = backend.write;
    backend.write = async (...args) => {
      await gate;
      return write(...args);
    };
    store.setText("closing");
    store.close();
    let answer: string | null | undefined;
    void flushPendingWork().then((a) => (answer = a));
    await drain();
    expect(answer).toBeUndefined();
    release();
    await drain();
    await drain();
    expect(answer).toBeNull();
    expect(disk()).toBe("closing");
  });

  it("keeps the text of a closed document whose save failed until it is saved, and gives it to the next store of that file", async () => {
    const write = backend.write;
    backend.write = () => Promise.reject(new Error("It's no longer in the folder. Refresh the list and retry."));
    store.setText("typed while the file went away");
    store.close();
    await drain();
    // However often the quit or update check asks, the text is reported, not forgotten once its save settled.
    for (let i = 0; i < 2; i++) {
      const answer = flushPendingWork(1000);
      await vi.advanceTimersByTimeAsync(10);
      expect(await answer).toBe(UNSAVED_WORK_MESSAGE);
    }
    const again = new DocumentStore(backend, "notes", "call.md");
    await again.open();
    expect(again.snapshot).toEqual({
      load: { state: "ready" },
      text: "typed while the file went away",
      save: { state: "error", message: "It's no longer in the folder. Refresh the list and retry." },
    });
    expect(again.needsAnswer).toBe(true);
    backend.write = write;
    expect(await again.saveAgain()).toBe(true);
    expect(disk()).toBe("typed while the file went away");
    again.close();
    await drain();
    expect(await flushPendingWork()).toBeNull();
  });

  it("keeps a closed document's conflict for the next store, where Save again overwrites and Discard drops it", async () => {
    backend.touch("notes", "call.md", "theirs");
    store.setText("mine");
    await store.flush();
    store.close();
    const first = new DocumentStore(backend, "notes", "call.md");
    await first.open();
    expect(first.snapshot).toMatchObject({ text: "mine", save: { state: "conflict" } });
    await first.discard();
    expect(first.snapshot).toMatchObject({ text: "theirs", save: { state: "idle" } });
    first.setText("mine again");
    backend.touch("notes", "call.md", "theirs again");
    await first.flush();
    first.close();
    const answer = flushPendingWork(1000);
    await vi.advanceTimersByTimeAsync(10);
    expect(await answer).toBe(UNSAVED_WORK_MESSAGE);
    const second = new DocumentStore(backend, "notes", "call.md");
    await second.open();
    expect(await second.saveAgain()).toBe(true);
    expect(disk()).toBe("mine again");
    second.close();
  });

  it("forgets a closed document's unsaved text only when the user throws it away", async () => {
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    store.setText("not wanted");
    store.close();
    await drain();
    await store.discard();
    expect(await flushPendingWork()).toBeNull();
    const again = new DocumentStore(backend, "notes", "call.md");
    await again.open();
    expect(again.snapshot).toMatchObject({ text: "first", save: { state: "idle" } });
    again.close();
  });

  it("writes text handed over after closing at once, and is waited for", async () => {
    store.close();
    await drain();
    store.setText("last keystrokes");
    let answer: string | null | undefined;
    void flushPendingWork().then((a) => (answer = a));
    await drain();
    await drain();
    expect(answer).toBeNull();
    expect(disk()).toBe("last keystrokes");
  });

  it("reports the unsaved sentence when a save outlasts the time limit", async () => {
    backend.write = () => new Promise(() => {});
    store.setText("stuck");
    const answer = flushPendingWork(5000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await answer).toBe(UNSAVED_WORK_MESSAGE);
  });
});
