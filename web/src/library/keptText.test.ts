import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../test/fakeNative";
import { DocumentStore, findDocument, unsavedPaths } from "./documentStore";
import { KEEP_AT_MOST_MS, KEEP_PAUSE_MS, keepUnsavedText, restoreKeptText } from "./keptText";
import { createMemoryBackend } from "./memoryBackend";

const kept = (fake: FakeNative) => fake.callsOf("keep_unsaved_text").map((c) => (c.args as { documents: { path: string; text: string }[] }).documents.map((d) => `${d.path}: ${d.text}`));

const stores: DocumentStore[] = [];
afterEach(async () => {
  for (const store of stores.splice(0)) await store.discard();
  FakeNative.uninstall();
  vi.useRealTimers();
});

describe("the native side's copy of unsaved text", () => {
  it("is sent once the typing pauses, at least every two seconds while it goes on, and emptied once saved", async () => {
    vi.useFakeTimers();
    const fake = new FakeNative().handle("keep_unsaved_text", () => null).install();
    const backend = createMemoryBackend({ notes: { "a.md": "A" } });
    const stop = keepUnsavedText(backend);
    const store = new DocumentStore(backend, "notes", "a.md");
    stores.push(store);
    await store.open();
    store.setText("A1");
    expect(kept(fake)).toEqual([["a.md: A1"]]);  // turned unsaved: sent at once
    // Typing on, a key every 100 ms: nothing until the pause, or until two seconds have gone by.
    for (let i = 2; i <= 25; i++) {
      store.setText(`A${i}`);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(kept(fake).length).toBeGreaterThan(1);
    expect(kept(fake).length).toBeLessThanOrEqual(1 + Math.ceil(2_500 / KEEP_AT_MOST_MS));
    store.setText("A, then a pause");
    await vi.advanceTimersByTimeAsync(KEEP_PAUSE_MS);
    expect(kept(fake).at(-1)).toEqual(["a.md: A, then a pause"]);
    await vi.advanceTimersByTimeAsync(1_000);  // the autosave
    expect(backend.files.notes.get("a.md")?.text).toBe("A, then a pause");
    expect(kept(fake).at(-1)).toEqual([]);
    stop();
  });

  it("comes back after a reload: listed unsaved, and saved by the next store of the file at the version it was read at", async () => {
    const backend = createMemoryBackend({ notes: { "a.md": "On disk", "b.md": "B" } });
    const version = String(backend.files.notes.get("a.md")!.version);
    new FakeNative()
      .handle("kept_unsaved_text", () => [
        { kind: "notes", path: "a.md", text: "Typed before the reload", version },
        { kind: "notes", path: "b.md", text: "Typed while another program wrote it", version: "stale" },
        { kind: "notes", path: "../out.md", text: "x", version },
      ])
      .install();
    expect(await restoreKeptText(backend)).toBe(2);
    expect(unsavedPaths(backend, "notes")).toEqual(["a.md", "b.md"]);
    stores.push(findDocument(backend, "notes", "a.md")!, findDocument(backend, "notes", "b.md")!);

    const a = new DocumentStore(backend, "notes", "a.md");
    const b = new DocumentStore(backend, "notes", "b.md");
    stores.push(a, b);
    await a.open();
    await b.open();
    await a.commit();
    expect(a.text).toBe("Typed before the reload");
    expect(backend.files.notes.get("a.md")?.text).toBe("Typed before the reload");
    // The file changed since the text was read: a conflict, nothing overwritten.
    expect(b.snapshot.save).toEqual({ state: "conflict" });
    expect(b.text).toBe("Typed while another program wrote it");
    expect(backend.files.notes.get("b.md")?.text).toBe("B");
  });
});
