// A library backend that keeps its files in memory, for surfaces that must not touch the user's
// folders (the practice session) and for tests. Versions change on every write, like the files'
// modification times do on disk.

import type { LibraryBackend, LibraryFolders } from "./backend";
import { baseName, joinPath, parentPath, isInside, replacePrefix, type LibraryEntry, type LibraryKind } from "./names";

interface MemoryFile {
  kind: "file" | "folder";
  text: string;
  version: number;
}

export interface MemoryBackend extends LibraryBackend {
  /** Files per kind, by path. */
  files: Record<LibraryKind, Map<string, MemoryFile>>;
  /** Changes a file as another program would. */
  touch(kind: LibraryKind, path: string, text: string): void;
}

const GONE = "It's no longer in the folder. Refresh the list and retry.";
const TAKEN = "Something with that name is already there. Choose another name.";

export function createMemoryBackend(seed: Partial<Record<LibraryKind, Record<string, string>>> = {}, remember = false): MemoryBackend {
  let clock = 1;
  const files: Record<LibraryKind, Map<string, MemoryFile>> = { notes: new Map(), scripts: new Map() };
  const images = new Map<string, string>();
  const put = (kind: LibraryKind, path: string, text: string) => {
    for (const folder of path.split("/").slice(0, -1).map((_, i, all) => all.slice(0, i + 1).join("/"))) {
      if (!files[kind].has(folder)) files[kind].set(folder, { kind: "folder", text: "", version: clock++ });
    }
    files[kind].set(path, { kind: "file", text, version: clock++ });
  };
  for (const kind of ["notes", "scripts"] as const) {
    for (const [path, text] of Object.entries(seed[kind] ?? {})) put(kind, path, text);
  }
  const entry = (path: string, f: MemoryFile): LibraryEntry => ({
    path,
    kind: f.kind,
    size: f.text.length,
    modifiedMs: f.version,
  });
  const folders: LibraryFolders = {
    notes: { path: "Notes", custom: false, available: true },
    scripts: { path: "Scripts", custom: false, available: true },
  };
  return {
    files,
    touch: (kind, path, text) => put(kind, path, text),
    available: () => true,
    remember,
    getFolders: async () => folders,
    list: async (kind) => ({ entries: [...files[kind]].map(([p, f]) => entry(p, f)), truncated: false }),
    read: async (kind, path) => {
      const f = files[kind].get(path);
      if (!f || f.kind !== "file") throw new Error(GONE);
      return { text: f.text, version: String(f.version) };
    },
    write: async (kind, path, text, version) => {
      const f = files[kind].get(path);
      if (!f || f.kind !== "file") throw new Error(GONE);
      if (String(f.version) !== version) return { status: "conflict" };
      put(kind, path, text);
      return { status: "saved", version: String(files[kind].get(path)?.version) };
    },
    create: async (kind, parent, name, folder) => {
      const path = joinPath(parent, name);
      if ([...files[kind].keys()].some((p) => p.toLowerCase() === path.toLowerCase())) throw new Error(TAKEN);
      if (folder) files[kind].set(path, { kind: "folder", text: "", version: clock++ });
      else put(kind, path, "");
      return entry(path, files[kind].get(path) as MemoryFile);
    },
    rename: async (kind, path, name) => {
      if (!files[kind].has(path)) throw new Error(GONE);
      const to = joinPath(parentPath(path), name);
      if (to !== path && files[kind].has(to)) throw new Error(TAKEN);
      const moved = [...files[kind]].filter(([p]) => isInside(p, path));
      for (const [p] of moved) files[kind].delete(p);
      for (const [p, f] of moved) files[kind].set(replacePrefix(p, path, to), f);
      return entry(to, files[kind].get(to) as MemoryFile);
    },
    remove: async (kind, path) => {
      if (!files[kind].has(path)) throw new Error(GONE);
      for (const p of [...files[kind].keys()]) if (isInside(p, path)) files[kind].delete(p);
    },
    saveImage: async (kind, note, data) => {
      const src = `.images/image-${clock++}.png`;
      images.set(`${kind}\u0000${parentPath(note)}\u0000${src}`, `data:image/png;base64,${data}`);
      return src;
    },
    readImage: async (kind, note, src) => {
      const data = images.get(`${kind}\u0000${parentPath(note)}\u0000${src}`);
      if (!data) throw new Error(`Could not open the image ${baseName(src)}. Check the folder and retry.`);
      return data;
    },
  };
}
