// The stores the library surfaces use: one kind's listing, the folder status of both kinds, and
// one open document (see documentStore.ts).

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { failureText, useLibraryBackend, type LibraryFolders, type LibraryListing } from "./backend";
import { DocumentStore, findDocument, unsavedPaths, watchDocuments, type DocumentLoad, type SaveState } from "./documentStore";
import { ancestorsOf, buildTree, type LibraryEntry, type LibraryKind, type LibraryNode } from "./names";

/**
 * The listing with every file whose text is not on disk yet, and the folders it needs: text kept
 * in memory is listed even when its file is gone, so that it can be reached again.
 */
export function withUnsavedEntries(entries: readonly LibraryEntry[], unsaved: readonly string[]): readonly LibraryEntry[] {
  if (unsaved.length === 0) return entries;
  const known = new Set(entries.map((e) => e.path));
  const added: LibraryEntry[] = [];
  const add = (path: string, kind: LibraryEntry["kind"]) => {
    if (known.has(path)) return;
    known.add(path);
    added.push({ path, kind, size: 0, modifiedMs: 0 });
  };
  for (const path of unsaved) {
    for (const folder of ancestorsOf(path)) add(folder, "folder");
    add(path, "file");
  }
  return added.length === 0 ? entries : [...entries, ...added];
}

/** The paths of one kind whose text is not on disk yet; renders only when that list changes. */
export function useUnsavedPaths(kind: LibraryKind): readonly string[] {
  const backend = useLibraryBackend();
  const last = useRef<readonly string[]>([]);
  const read = useCallback(() => {
    const paths = unsavedPaths(backend, kind);
    if (last.current.length !== paths.length || last.current.some((p, i) => p !== paths[i])) last.current = paths;
    return last.current;
  }, [backend, kind]);
  return useSyncExternalStore(watchDocuments, read);
}

export type ListingLoad =
  | { state: "loading" }
  | { state: "unsupported" }
  | { state: "ready"; listing: LibraryListing }
  | { state: "error"; message: string };

export function useLibraryListing(kind: LibraryKind): {
  load: ListingLoad;
  /** The tree, with the files whose text is not on disk yet even when they are gone from the folder (or the listing failed). */
  tree: LibraryNode[];
  /** The paths whose text is not on disk yet. */
  unsaved: readonly string[];
  refresh: (quiet?: boolean) => void;
} {
  const backend = useLibraryBackend();
  const supported = backend.available();
  const [load, setLoad] = useState<ListingLoad>(supported ? { state: "loading" } : { state: "unsupported" });
  const seq = useRef(0);

  const refresh = useCallback(
    (quiet = false) => {
      if (!supported) return;
      const mine = ++seq.current;
      if (!quiet) setLoad({ state: "loading" });
      backend.list(kind).then(
        (listing) => {
          if (mine === seq.current) setLoad({ state: "ready", listing });
        },
        (error: unknown) => {
          if (mine !== seq.current) return;
          setLoad((shown) => (quiet && shown.state === "ready" ? shown : { state: "error", message: failureText(error) }));
        },
      );
    },
    [backend, kind, supported],
  );

  useEffect(() => {
    refresh();
    const onFocus = () => refresh(true);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refresh]);

  const unsaved = useUnsavedPaths(kind);
  // A listing that failed (the folder was renamed or moved away) still shows the files whose text
  // is only in memory, so that it can be reached and saved elsewhere.
  const tree = useMemo(() => {
    if (load.state === "ready") return buildTree(withUnsavedEntries(load.listing.entries, unsaved));
    return load.state === "error" ? buildTree(withUnsavedEntries([], unsaved)) : [];
  }, [load, unsaved]);
  return { load, tree, unsaved, refresh };
}

export type FoldersLoad =
  | { state: "loading" }
  | { state: "unsupported" }
  | { state: "ready"; folders: LibraryFolders }
  | { state: "error"; message: string };

export function useLibraryFolders(): { load: FoldersLoad; refresh: () => void; set: (folders: LibraryFolders) => void } {
  const backend = useLibraryBackend();
  const supported = backend.available();
  const [load, setLoad] = useState<FoldersLoad>(supported ? { state: "loading" } : { state: "unsupported" });
  const seq = useRef(0);
  const refresh = useCallback(() => {
    if (!supported) return;
    const mine = ++seq.current;
    backend.getFolders().then(
      (folders) => mine === seq.current && setLoad({ state: "ready", folders }),
      (error: unknown) => mine === seq.current && setLoad({ state: "error", message: failureText(error) }),
    );
  }, [backend, supported]);
  useEffect(refresh, [refresh]);
  const set = useCallback((folders: LibraryFolders) => {
    seq.current++;
    setLoad({ state: "ready", folders });
  }, []);
  return { load, refresh, set };
}

export interface LibraryDocumentHandle {
  load: DocumentLoad;
  text: string;
  setText: (text: string) => void;
  save: SaveState;
  flush: () => Promise<void>;
  /** Saves what is left and waits for it; true when the text is on disk. */
  commit: () => Promise<boolean>;
  reload: () => void;
  keepMine: () => void;
  retry: () => void;
  /** The latest text, readable without a render. */
  textRef: { readonly current: string };
}

/** One open document; a new store is made whenever the kind or path changes. */
export function useLibraryDocument(kind: LibraryKind, path: string, onSaved?: () => void): LibraryDocumentHandle {
  const backend = useLibraryBackend();
  const onSavedRef = useRef(onSaved);
  onSavedRef.current = onSaved;
  const [store, setStore] = useState(() => new DocumentStore(backend, kind, path, () => onSavedRef.current?.()));
  // Until the effect has opened the store of this file, the document shows as loading.
  const current = store.kind === kind && store.path === path ? store : null;

  useEffect(() => {
    const live = new DocumentStore(backend, kind, path, () => onSavedRef.current?.());
    setStore(live);
    void live.open();
    return () => live.close();
  }, [backend, kind, path]);

  const active = current ?? store;
  const snapshot = useSyncExternalStore(
    useCallback((listener) => active.subscribe(listener), [active]),
    () => active.snapshot,
  );
  const textRef = useMemo(() => ({ get current() { return active.text; } }), [active]);
  return {
    load: current ? snapshot.load : { state: "loading" },
    text: snapshot.text,
    setText: useCallback((text: string) => active.setText(text), [active]),
    save: snapshot.save,
    flush: useCallback(() => active.flush(), [active]),
    commit: useCallback(() => active.commit(), [active]),
    reload: useCallback(() => void active.reload(), [active]),
    keepMine: useCallback(() => void active.keepMine(), [active]),
    retry: useCallback(() => void active.retry(), [active]),
    textRef,
  };
}

/** Whether a file's document holds text that is not on disk yet (typed, being saved, or left by a failed save or a conflict); renders only when that answer changes. */
export function useUnsavedDocument(kind: LibraryKind, path: string | null): boolean {
  const backend = useLibraryBackend();
  return useSyncExternalStore(watchDocuments, () => path !== null && (findDocument(backend, kind, path)?.holdsUnsaved ?? false));
}
