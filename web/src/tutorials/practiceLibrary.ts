// The practice session's library: the sample notes and scripts, kept in memory with the same
// members and replies as the desktop library, so the library surfaces work on it unchanged.
// Nothing is written to disk and the teleprompter keeps no workspace memory of it.

export type LibraryKind = "notes" | "scripts";

export interface PracticeEntry {
  path: string;
  kind: "file" | "folder";
  size: number;
  modifiedMs: number;
}

export type PracticeWriteResult = { status: "saved"; version: string } | { status: "conflict" };

export interface PracticeLibrary {
  available(): boolean;
  remember: boolean;
  getFolders(): Promise<Record<LibraryKind, { path: string; custom: boolean; available: boolean }>>;
  list(kind: LibraryKind): Promise<{ entries: PracticeEntry[]; truncated: boolean }>;
  read(kind: LibraryKind, path: string): Promise<{ text: string; version: string }>;
  write(kind: LibraryKind, path: string, text: string, version: string): Promise<PracticeWriteResult>;
  create(kind: LibraryKind, parent: string, name: string, folder: boolean): Promise<PracticeEntry>;
  rename(kind: LibraryKind, path: string, name: string): Promise<PracticeEntry>;
  remove(kind: LibraryKind, path: string): Promise<void>;
  saveImage(kind: LibraryKind, note: string, data: string): Promise<string>;
  readImage(kind: LibraryKind, note: string, src: string): Promise<string>;
}

export const NOT_MARKDOWN = "Notes and scripts are Markdown files. End the name with .md.";
export const NAME_TAKEN = "Something with that name is already here. Choose another name.";
export const NOT_FOUND = "This file can't be found. It may have been moved or deleted.";
export const NO_IMAGES = "Images can't be added to practice notes.";

export const PRACTICE_SCRIPT_PATH = "Practice scripts/Rollout call opening.md";

const SAMPLE_FILES: Record<LibraryKind, Record<string, string>> = {
  scripts: {
    [PRACTICE_SCRIPT_PATH]:
      "# Rollout call opening\n\nThanks for joining. Today I'd like to walk you through the rollout and agree on the next steps.\n\n" +
      "## The pilot\n\nWe start with a pilot group of five people in January. They use it in their real calls for two weeks and tell us what gets in the way.\n\n" +
      "## Onboarding\n\nThe kickoff takes an hour. After it, two short training sessions bring the rest of the team along, so everyone is set up by the end of week two.\n\n" +
      "## What we need from you\n\nA contact for the pilot group, the dates that work for the training sessions, and a list of the tools your team uses today.\n",
  },
  notes: {
    "Practice notes/Call checklist.md":
      "# Call checklist\n\n- [ ] Read the last meeting's notes\n- [ ] Open the agenda\n- [ ] Turn on system audio and the microphone\n- [ ] Write down the questions you couldn't answer\n",
    "Practice notes/Follow-ups/Questions to ask.md":
      "# Questions to ask\n\n1. Who is in the pilot group?\n2. Which dates work for the training sessions?\n3. What would make the rollout a success for you?\n",
  },
};

const MARKDOWN = /^.+\.(md|markdown)$/i;

function parentOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

function isInside(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

interface Item {
  kind: "file" | "folder";
  text: string;
  version: number;
  modifiedMs: number;
}

export function createPracticeLibrary(now: () => number = Date.now): PracticeLibrary {
  const kinds: Record<LibraryKind, Map<string, Item>> = { notes: new Map(), scripts: new Map() };
  for (const kind of ["notes", "scripts"] as const) {
    for (const [path, text] of Object.entries(SAMPLE_FILES[kind])) {
      let folder = parentOf(path);
      while (folder !== "") {
        kinds[kind].set(folder, { kind: "folder", text: "", version: 1, modifiedMs: now() });
        folder = parentOf(folder);
      }
      kinds[kind].set(path, { kind: "file", text, version: 1, modifiedMs: now() });
    }
  }

  const entry = (path: string, item: Item): PracticeEntry => ({
    path,
    kind: item.kind,
    size: item.kind === "file" ? new TextEncoder().encode(item.text).length : 0,
    modifiedMs: item.modifiedMs,
  });
  const file = (kind: LibraryKind, path: string) => {
    const item = kinds[kind].get(path);
    if (!item || item.kind !== "file") throw new Error(NOT_FOUND);
    return item;
  };
  const checkName = (items: Map<string, Item>, parent: string, name: string, folder: boolean, except?: string) => {
    if (!folder && !MARKDOWN.test(name)) throw new Error(NOT_MARKDOWN);
    const path = parent === "" ? name : `${parent}/${name}`;
    const lower = path.toLowerCase();
    for (const taken of items.keys()) {
      if (taken !== except && taken.toLowerCase() === lower) throw new Error(NAME_TAKEN);
    }
    return path;
  };

  return {
    available: () => true,
    remember: false,
    async getFolders() {
      return {
        notes: { path: "Practice notes", custom: false, available: true },
        scripts: { path: "Practice scripts", custom: false, available: true },
      };
    },
    async list(kind) {
      const entries = [...kinds[kind]].map(([path, item]) => entry(path, item));
      entries.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
      return { entries, truncated: false };
    },
    async read(kind, path) {
      const item = file(kind, path);
      return { text: item.text, version: String(item.version) };
    },
    async write(kind, path, text, version) {
      const item = file(kind, path);
      if (String(item.version) !== version) return { status: "conflict" };
      item.text = text;
      item.version += 1;
      item.modifiedMs = now();
      return { status: "saved", version: String(item.version) };
    },
    async create(kind, parent, name, folder) {
      const items = kinds[kind];
      if (parent !== "" && items.get(parent)?.kind !== "folder") throw new Error(NOT_FOUND);
      const path = checkName(items, parent, name, folder);
      const item: Item = { kind: folder ? "folder" : "file", text: "", version: 1, modifiedMs: now() };
      items.set(path, item);
      return entry(path, item);
    },
    async rename(kind, path, name) {
      const items = kinds[kind];
      const item = items.get(path);
      if (!item) throw new Error(NOT_FOUND);
      const target = checkName(items, parentOf(path), name, item.kind === "folder", path);
      const moved = [...items].filter(([p]) => isInside(p, path));
      for (const [p] of moved) items.delete(p);
      for (const [p, it] of moved) items.set(target + p.slice(path.length), it);
      item.modifiedMs = now();
      return entry(target, item);
    },
    async remove(kind, path) {
      const items = kinds[kind];
      if (!items.has(path)) throw new Error(NOT_FOUND);
      for (const p of [...items.keys()]) if (isInside(p, path)) items.delete(p);
    },
    async saveImage() {
      throw new Error(NO_IMAGES);
    },
    async readImage() {
      throw new Error(NOT_FOUND);
    },
  };
}
