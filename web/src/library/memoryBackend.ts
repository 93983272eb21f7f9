// A library backend that keeps its files in memory, for surfaces that must not touch the user's
// folders (the practice session) and for tests. Versions change on every write, like the files'
// modification times do on disk. What differs between its callers (the folders' names, the
// sentences it answers with, whether names must be Markdown and images may be added) are settings.

import type { LibraryBackend, LibraryFolders } from "./backend";
import { baseName, joinPath, parentPath, isInside, replacePrefix, type LibraryEntry, type LibraryKind } from "./names";

interface MemoryFile {
  kind: "file" | "folder";
  text: string;
  version: number;
  modifiedMs: number;
}

export interface MemoryBackend extends LibraryBackend {
  /** Files per kind, by path. */
  files: Record<LibraryKind, Map<string, MemoryFile>>;
  /** Changes a file as another program would. */
  touch(kind: LibraryKind, path: string, text: string): void;
}

export type MemorySeed = Partial<Record<LibraryKind, Record<string, string>>>;

export interface MemoryBackendSettings {
  /** Whether the surfaces keep workspace memory of these files. */
  remember?: boolean;
  /** The folders' shown paths. */
  folders?: Record<LibraryKind, string>;
  /** A file or folder that is not there. */
  gone?: string;
  /** A name another item already has, in any case. */
  taken?: string;
  /** When set, file names must end in .md or .markdown, and this is the answer to one that doesn't. */
  notMarkdown?: string;
  /** When set, images can't be added, and this is the answer. */
  noImages?: string;
  /** The modification time of a change; by default an ordinal that grows with every change. */
  now?: () => number;
}

const GONE = "It's no longer in the folder. Refresh the list and retry.";
const TAKEN = "Something with that name is already there. Choose another name.";
const MARKDOWN = /^.+\.(md|markdown)$/i;

export function createMemoryBackend(seed: MemorySeed = {}, settings: MemoryBackendSettings | boolean = {}): MemoryBackend {
  const s: MemoryBackendSettings = typeof settings === "boolean" ? { remember: settings } : settings;
  const gone = s.gone ?? GONE;
  const taken = s.taken ?? TAKEN;
  let clock = 1;
  const now = s.now ?? (() => clock);
  const files: Record<LibraryKind, Map<string, MemoryFile>> = { notes: new Map(), scripts: new Map() };
  const images = new Map<string, string>();
  const made = (kind: MemoryFile["kind"], text: string): MemoryFile => ({ kind, text, modifiedMs: now(), version: clock++ });
  const put = (kind: LibraryKind, path: string, text: string) => {
    for (const folder of path.split("/").slice(0, -1).map((_, i, all) => all.slice(0, i + 1).join("/"))) {
      if (!files[kind].has(folder)) files[kind].set(folder, made("folder", ""));
    }
    files[kind].set(path, made("file", text));
  };
  for (const kind of ["notes", "scripts"] as const) {
    for (const [path, text] of Object.entries(seed[kind] ?? {})) put(kind, path, text);
  }
  const entry = (path: string, f: MemoryFile): LibraryEntry => ({
    path,
    kind: f.kind,
    size: f.kind === "file" ? new TextEncoder().encode(f.text).length : 0,
    modifiedMs: f.modifiedMs,
  });
  const file = (kind: LibraryKind, path: string) => {
    const f = files[kind].get(path);
    if (!f || f.kind !== "file") throw new Error(gone);
    return f;
  };
  // The path a new name gives, refused when another item (not `except`) has it in any case.
  const named = (kind: LibraryKind, parent: string, name: string, folder: boolean, except?: string) => {
    if (!folder && s.notMarkdown !== undefined && !MARKDOWN.test(name)) throw new Error(s.notMarkdown);
    const path = joinPath(parent, name);
    const lower = path.toLowerCase();
    if ([...files[kind].keys()].some((p) => p !== except && p.toLowerCase() === lower)) throw new Error(taken);
    return path;
  };
  const shown = s.folders ?? { notes: "Notes", scripts: "Scripts" };
  const folders: LibraryFolders = {
    notes: { path: shown.notes, custom: false, available: true },
    scripts: { path: shown.scripts, custom: false, available: true },
  };
  return {
    files,
    touch: (kind, path, text) => put(kind, path, text),
    available: () => true,
    remember: s.remember ?? false,
    getFolders: async () => folders,
    list: async (kind) => {
      const entries = [...files[kind]].map(([p, f]) => entry(p, f));
      entries.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
      return { entries, truncated: false };
    },
    read: async (kind, path) => {
      const f = file(kind, path);
      return { text: f.text, version: String(f.version) };
    },
    write: async (kind, path, text, version) => {
      if (String(file(kind, path).version) !== version) return { status: "conflict" };
      put(kind, path, text);
      return { status: "saved", version: String(files[kind].get(path)?.version) };
    },
    create: async (kind, parent, name, folder) => {
      if (parent !== "" && files[kind].get(parent)?.kind !== "folder") throw new Error(gone);
      const path = named(kind, parent, name, folder);
      if (folder) files[kind].set(path, made("folder", ""));
      else put(kind, path, "");
      return entry(path, files[kind].get(path) as MemoryFile);
    },
    rename: async (kind, path, name) => {
      const f = files[kind].get(path);
      if (!f) throw new Error(gone);
      const to = named(kind, parentPath(path), name, f.kind === "folder", path);
      const moved = [...files[kind]].filter(([p]) => isInside(p, path));
      for (const [p] of moved) files[kind].delete(p);
      for (const [p, m] of moved) files[kind].set(replacePrefix(p, path, to), m);
      f.modifiedMs = now();
      return entry(to, f);
    },
    remove: async (kind, path) => {
      if (!files[kind].has(path)) throw new Error(gone);
      for (const p of [...files[kind].keys()]) if (isInside(p, path)) files[kind].delete(p);
    },
    saveImage: async (kind, note, data) => {
      if (s.noImages !== undefined) throw new Error(s.noImages);
      const src = `.images/image-${clock++}.png`;
      images.set(`${kind}\u0000${parentPath(note)}\u0000${src}`, `data:image/png;base64,${data}`);
      return src;
    },
    readImage: async (kind, note, src) => {
      if (s.noImages !== undefined) throw new Error(gone);
      const data = images.get(`${kind}\u0000${parentPath(note)}\u0000${src}`);
      if (!data) throw new Error(`Could not open the image ${baseName(src)}. Check the folder and retry.`);
      return data;
    },
  };
}
