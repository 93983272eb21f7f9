// One open library document with debounced, versioned saving and conflict handling.
//
//   const store = new DocumentStore(backend, "notes", "Acme call.md", onSaved);
//   store.subscribe(render); store.open();
//   store.setText("…");        // saved 800 ms after the last keystroke
//   await store.flush();        // on blur, before switching modes, on unload
//   store.close();              // the last save goes on; unsaved text stays known (below)
//
// A write never runs twice at once; edits made during a write are saved by the follow-up flush.
// A conflict stops automatic saving until the user chooses Reload or Keep mine.
//
// Text that is not on disk is never forgotten: a closed store whose save failed, or that is in a
// conflict, stays registered (and is reported by the pending-work check) until its text is saved
// or the user throws it away, and the next store opened on the same file takes its text over
// instead of reading the file.

import { registerPendingWork } from "../lib/pendingWork";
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

// The newest store of each file, per backend: the open one, or a closed one whose text is not yet
// on disk.
const stores = new WeakMap<LibraryBackend, Map<string, DocumentStore>>();
const storesOf = (backend: LibraryBackend) => {
  let map = stores.get(backend);
  if (!map) {
    map = new Map();
    stores.set(backend, map);
  }
  return map;
};
const keyOf = (kind: LibraryKind, path: string) => `${kind}\u0000${path}`;

// Announced only when a document's unsaved state changes (it turns unsaved or saved, a save starts,
// fails or conflicts), never for a keystroke that changes nothing of it: every surface that marks
// unsaved files renders on these.
const watchers = new Set<() => void>();
function changed() {
  for (const watcher of watchers) watcher();
}

// Told of every change of a document's text (a keystroke), for the copy the native side keeps.
const typists = new Set<() => void>();

/** Calls the listener whenever a document's text changes; returns its removal. Keep it cheap. */
export function watchTexts(listener: () => void): () => void {
  typists.add(listener);
  return () => typists.delete(listener);
}

/** Calls the listener whenever a document's unsaved state changes; returns its removal. */
export function watchDocuments(listener: () => void): () => void {
  watchers.add(listener);
  return () => watchers.delete(listener);
}

// Text given back after a reload, while it is being fetched: stores opened meanwhile wait for it,
// so that they take it over instead of reading the file.
let restoring: Promise<unknown> | null = null;

/** Stores opened before `work` settles wait for it first. */
export function holdOpens(work: Promise<unknown>): void {
  const held = work.then(
    () => undefined,
    () => undefined,
  );
  restoring = held;
  void held.then(() => {
    if (restoring === held) restoring = null;
  });
}

// Every registered store, open or holding unsaved text, in the order they were registered.
const registered = new Set<DocumentStore>();

/** Every document whose text is not on disk yet, in the order they were opened. */
export function unsavedDocuments(): DocumentStore[] {
  return [...registered].filter((store) => store.holdsUnsaved);
}

/** The paths of one kind whose text is not on disk yet, each once. */
export function unsavedPaths(backend: LibraryBackend, kind: LibraryKind): string[] {
  const map = stores.get(backend);
  if (!map) return [];
  return [...map.values()].filter((store) => store.kind === kind && store.holdsUnsaved).map((store) => store.path);
}

/** The newest store of a file (open, or closed with text not yet saved), or null. */
export function findDocument(backend: LibraryBackend, kind: LibraryKind, path: string): DocumentStore | null {
  return stores.get(backend)?.get(keyOf(kind, path)) ?? null;
}

export class DocumentStore {
  #text = "";
  #version: string | null = null;
  #dirty = false;
  #conflict = false;
  #inFlight: Promise<void> | null = null;
  #again = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #closed = false;
  // The closed store of the same file whose text this one is waiting to take over.
  #adopting: DocumentStore | null = null;
  #registered = false;
  #loadSeq = 0;
  // Advanced when the local text is thrown away, so that a write still running cannot mark it
  // unsaved again.
  #discards = 0;
  #snapshot: DocumentSnapshot = { load: { state: "loading" }, text: "", save: { state: "idle" } };
  #listeners = new Set<() => void>();
  #unguard: () => void = () => {};
  // The unsaved state last announced to `watchDocuments`.
  #announced = "";

  constructor(
    readonly backend: LibraryBackend,
    readonly kind: LibraryKind,
    readonly path: string,
    private readonly onSaved?: () => void,
  ) {}

  /**
   * A closed store holding text that did not reach the disk before the page was reloaded, with the
   * version it was read at: listed unsaved, and taken over by the next store of that file, which
   * saves it (a file changed on disk meanwhile is a conflict).
   */
  static restore(backend: LibraryBackend, kind: LibraryKind, path: string, text: string, version: string | null): DocumentStore {
    const store = new DocumentStore(backend, kind, path);
    store.#closed = true;
    store.#text = text;
    store.#version = version;
    store.#dirty = true;
    store.#snapshot = { load: { state: "ready" }, text, save: { state: "pending" } };
    store.#register();
    store.#announce();
    return store;
  }

  /**
   * Registers the document and its pending-work guard, then shows the text a closed store of the
   * same file still holds unsaved, or else reads the file.
   */
  async open(): Promise<void> {
    if (restoring) await restoring;
    if (this.#closed) return;
    const map = storesOf(this.backend);
    const key = keyOf(this.kind, this.path);
    const previous = map.get(key);
    this.#register();
    if (previous && previous !== this && previous.#closed) {
      this.#adopting = previous;
      this.#set({ load: { state: "loading" } });
      await previous.#settled();
      this.#adopting = null;
      if (this.#closed) {
        // Closed before it could take the text over: the earlier store keeps it.
        this.#unregister(false);
        if (previous.#registered) storesOf(this.backend).set(key, previous);
        changed();
        return;
      }
      previous.#unregister(false);
      if (previous.#dirty) {
        this.#text = previous.#text;
        this.#version = previous.#version;
        this.#conflict = previous.#conflict;
        this.#dirty = true;
        const save = previous.#snapshot.save;
        this.#set({ load: { state: "ready" }, text: this.#text, save: save.state === "error" || save.state === "conflict" ? save : { state: "pending" } });
        if (!this.#conflict && save.state !== "error") void this.flush();
        return;
      }
    }
    return this.load();
  }

  #register(): void {
    if (this.#registered) return;
    this.#registered = true;
    // Two surfaces showing the same file each keep their own store; the first stays the one found.
    const map = storesOf(this.backend);
    const key = keyOf(this.kind, this.path);
    const there = map.get(key);
    if (!there || there.#closed || !there.#registered) map.set(key, this);
    registered.add(this);
    this.#unguard = registerPendingWork(() => this.commit());
    changed();
  }

  #unregister(notify = true): void {
    if (!this.#registered) return;
    this.#registered = false;
    registered.delete(this);
    this.#unguard();
    const map = storesOf(this.backend);
    const key = keyOf(this.kind, this.path);
    if (map.get(key) === this) map.delete(key);
    if (notify) changed();
  }

  get snapshot(): DocumentSnapshot {
    return this.#snapshot;
  }

  /** The latest text, typed or loaded. */
  get text(): string {
    return this.#text;
  }

  /** The version of the file's last read or write, or null when none is known yet. */
  get version(): string | null {
    return this.#version;
  }

  /** Whether the text is unsaved after a failed save or a conflict, so leaving it needs the user's answer. */
  get needsAnswer(): boolean {
    const { state } = this.#snapshot.save;
    return this.#dirty && (this.#conflict || state === "error");
  }

  /** Whether the store holds text that is not on disk yet, for any reason. */
  get holdsUnsaved(): boolean {
    return this.#dirty || this.#inFlight !== null || (this.#adopting?.holdsUnsaved ?? false);
  }

  get closed(): boolean {
    return this.#closed;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #set(change: Partial<DocumentSnapshot>): void {
    this.#snapshot = { ...this.#snapshot, ...change };
    for (const listener of this.#listeners) listener();
    if (change.save) this.#announce();
  }

  #announce(): void {
    const now = `${this.holdsUnsaved}\u0000${this.#snapshot.save.state}`;
    if (now === this.#announced) return;
    this.#announced = now;
    changed();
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

  /**
   * Keeps the typed text. After the store was closed (an editor handing over its last edit while
   * it unmounts) the text is written at once and stays known until it is on disk.
   */
  setText(text: string): void {
    this.#text = text;
    this.#dirty = true;
    for (const typist of typists) typist();
    if (this.#closed) {
      this.#register();
      this.#set({ text });
      void this.flush().then(() => this.#forgetIfSaved());
      return;
    }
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
    const discards = this.#discards;
    this.#dirty = false;
    const run = (async () => {
      try {
        const result = await this.backend.write(this.kind, this.path, text, version);
        if (discards !== this.#discards) return;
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
        if (discards !== this.#discards) return;
        this.#dirty = true;
        this.#set({ save: { state: "error", message: failureText(error) } });
      }
    })();
    this.#inFlight = run.then(() => {
      this.#inFlight = null;
      this.#announce();
      if (this.#again) {
        this.#again = false;
        return this.flush();
      }
      return undefined;
    });
    // Announced once the save is in flight, so that the text never shows as on disk meanwhile.
    this.#set({ save: { state: "saving" } });
    return this.#inFlight;
  }

  async #settled(): Promise<void> {
    while (this.#inFlight) await this.#inFlight;
  }

  /** Saves what is left and waits for it; true when the text is on disk. */
  async commit(): Promise<boolean> {
    await this.flush();
    await this.#settled();
    this.#forgetIfSaved();
    return !this.#dirty;
  }

  /** The user's "Save again": a conflict overwrites the file, a failed save is retried. */
  async saveAgain(): Promise<boolean> {
    if (this.#conflict) await this.keepMine();
    return this.commit();
  }

  /** Drops the local text and reads the file again. */
  reload(): Promise<void> {
    return this.load();
  }

  /** Throws the unsaved text away: an open store reads the file again, a closed one is forgotten. */
  discard(): Promise<void> {
    this.#discards++;
    this.#cancelTimer();
    this.#again = false;
    this.#dirty = false;
    this.#conflict = false;
    this.#set({ save: { state: "idle" } });
    if (this.#closed) {
      this.#unregister();
      return Promise.resolve();
    }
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

  /** A closed store whose text is on disk has nothing left to keep. */
  #forgetIfSaved(): void {
    if (this.#closed && !this.#dirty && this.#inFlight === null) this.#unregister();
  }

  /** Saves what is left; the text stays known until it is on disk or thrown away. */
  close(): void {
    this.#closed = true;
    this.#loadSeq++;
    void this.flush().then(() => this.#settled()).then(() => this.#forgetIfSaved());
  }
}
