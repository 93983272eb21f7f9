// One open library document with debounced, versioned saving and conflict handling.
//
//   const store = new DocumentStore(backend, "notes", "Acme call.md", onSaved);
//   store.subscribe(render); store.open();
//   store.setText("…");        // saved 800 ms after the last keystroke
//   await store.flush();        // on blur, before switching modes, on unload
//   store.close();              // the last save goes on and is waited for by flushPendingWork
//
// A write never runs twice at once; edits made during a write are saved by the follow-up flush.
// A conflict stops automatic saving until the user chooses Reload or Keep mine.

import { registerPendingWork, trackClosedSave } from "../lib/pendingWork";
import { failureText, type LibraryBackend } from "./backend";
import type { LibraryKind } from "./names";

export const SAVE_DELAY_MS = 800;

export type SaveState =
  | { state: "idle" }
  | { state: "pending" }
  | { state: "saving" }
  | { state: "saved" }
  | { state: "conflict" }
  | { state: "error"; message: string };

export type DocumentLoad = { state: "loading" } | { state: "ready" } | { state: "error"; message: string };

export interface DocumentSnapshot {
  load: DocumentLoad;
  text: string;
  save: SaveState;
}

export class DocumentStore {
  #text = "";
  #version: string | null = null;
  #dirty = false;
  #conflict = false;
  #inFlight: Promise<void> | null = null;
  #again = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #mounted = true;
  #loadSeq = 0;
  #snapshot: DocumentSnapshot = { load: { state: "loading" }, text: "", save: { state: "idle" } };
  #listeners = new Set<() => void>();
  #unguard: () => void = () => {};

  constructor(
    private readonly backend: LibraryBackend,
    readonly kind: LibraryKind,
    readonly path: string,
    private readonly onSaved?: () => void,
  ) {}

  /** Registers the pending-work guard and reads the file. */
  open(): Promise<void> {
    this.#unguard = registerPendingWork(async () => {
      await this.flush();
      while (this.#inFlight) await this.#inFlight;
      return !this.#dirty;
    });
    return this.load();
  }

  get snapshot(): DocumentSnapshot {
    return this.#snapshot;
  }

  /** The latest text, typed or loaded. */
  get text(): string {
    return this.#text;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #set(change: Partial<DocumentSnapshot>): void {
    if (!this.#mounted) return;
    this.#snapshot = { ...this.#snapshot, ...change };
    for (const listener of this.#listeners) listener();
  }

  async load(): Promise<void> {
    const seq = ++this.#loadSeq;
    this.#set({ load: { state: "loading" } });
    try {
      const doc = await this.backend.read(this.kind, this.path);
      if (seq !== this.#loadSeq) return;
      this.#text = doc.text;
      this.#version = doc.version;
      this.#dirty = false;
      this.#conflict = false;
      this.#set({ load: { state: "ready" }, text: doc.text, save: { state: "idle" } });
    } catch (error) {
      if (seq !== this.#loadSeq) return;
      this.#set({ load: { state: "error", message: failureText(error) } });
    }
  }

  setText(text: string): void {
    this.#text = text;
    this.#dirty = true;
    if (this.#conflict) {
      this.#set({ text });
      return;
    }
    this.#set({ text, save: { state: "pending" } });
    this.#cancelTimer();
    this.#timer = setTimeout(() => void this.flush(), SAVE_DELAY_MS);
  }

  #cancelTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  flush(): Promise<void> {
    this.#cancelTimer();
    if (!this.#dirty || this.#conflict || this.#version === null) return this.#inFlight ?? Promise.resolve();
    if (this.#inFlight) {
      this.#again = true;
      return this.#inFlight;
    }
    const text = this.#text;
    const version = this.#version;
    this.#dirty = false;
    this.#set({ save: { state: "saving" } });
    const run = (async () => {
      try {
        const result = await this.backend.write(this.kind, this.path, text, version);
        if (result.status === "conflict") {
          this.#conflict = true;
          this.#dirty = true;
          this.#set({ save: { state: "conflict" } });
        } else {
          this.#version = result.version;
          if (!this.#dirty) this.#set({ save: { state: "saved" } });
          this.onSaved?.();
        }
      } catch (error) {
        this.#dirty = true;
        this.#set({ save: { state: "error", message: failureText(error) } });
      }
    })();
    this.#inFlight = run.then(() => {
      this.#inFlight = null;
      if (this.#again) {
        this.#again = false;
        return this.flush();
      }
      return undefined;
    });
    return this.#inFlight;
  }

  /** Drops the local text and reads the file again. */
  reload(): Promise<void> {
    return this.load();
  }

  /** Overwrites the file with the local text after learning its current version. */
  async keepMine(): Promise<void> {
    try {
      const doc = await this.backend.read(this.kind, this.path);
      this.#version = doc.version;
      this.#conflict = false;
      this.#dirty = true;
      await this.flush();
    } catch (error) {
      this.#set({ save: { state: "error", message: failureText(error) } });
    }
  }

  retry(): Promise<void> {
    return this.load();
  }

  /** Stops state changes and hands the last save to the pending-work registry. */
  close(): void {
    this.#unguard();
    const last = this.flush();
    this.#mounted = false;
    trackClosedSave(
      last.then(() => {
        if (this.#dirty) throw new Error("unsaved");
      }),
    );
  }
}
