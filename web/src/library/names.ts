// Names and paths of library files and folders, the folder tree built from a flat listing, and
// the wording of each library kind. Paths are relative to the kind's folder, "/" between segments.

export type LibraryKind = "notes" | "scripts";

export interface LibraryEntry {
  path: string;
  kind: "file" | "folder";
  size: number;
  modifiedMs: number;
}

export interface LibraryNode {
  path: string;
  name: string;
  kind: "file" | "folder";
  modifiedMs: number;
  children: LibraryNode[];
}

export interface KindTexts {
  title: string;
  one: string;
  many: string;
  newFile: string;
  empty: string;
  desktopOnly: string;
  folderLabel: string;
}

export const KIND_TEXTS: Readonly<Record<LibraryKind, KindTexts>> = {
  notes: {
    title: "Manual notes",
    one: "note",
    many: "notes",
    newFile: "New note",
    empty: "No notes yet",
    desktopOnly: "Manual notes need the Olvarn desktop app.",
    folderLabel: "Manual notes folder",
  },
  scripts: {
    title: "Scripts",
    one: "script",
    many: "scripts",
    newFile: "New script",
    empty: "No scripts yet",
    desktopOnly: "Scripts need the Olvarn desktop app.",
    folderLabel: "Scripts folder",
  },
};

/** The word with its first letter in capitals ("note" gives "Note"). */
export function capitalise(word: string): string {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

const MAX_NAME = 120;
/** The most bytes one name may take in UTF-8: the longest name the file systems keep. */
const MAX_NAME_BYTES = 255;
const utf8 = new TextEncoder();
const MAX_SEGMENTS = 8;
const FORBIDDEN = /[<>:/\\|?*"\u0000-\u001f\u007f]/;
const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/i;
export const FORBIDDEN_SENTENCE = 'Use a name without \\ / : * ? " < > |.';

/** Null when the name is usable as one file or folder name, else the first failing sentence. */
export function validateName(name: string): string | null {
  if (name === "") return "Enter a name.";
  if (name.length > MAX_NAME) return "Use at most 120 characters.";
  if (utf8.encode(name).length > MAX_NAME_BYTES) return "Use a shorter name.";
  if (name.trim() !== name) return "Remove the space at the start or end.";
  if (name.startsWith(".")) return "Start the name with a letter or number.";
  if (name.endsWith(".")) return "Remove the dot at the end.";
  if (FORBIDDEN.test(name)) return FORBIDDEN_SENTENCE;
  const dot = name.indexOf(".");
  if (RESERVED.test(dot < 0 ? name : name.slice(0, dot))) return "That name is reserved on Windows. Choose another.";
  return null;
}

/** At least one character followed by ".md" or ".markdown", in any letter case. */
export function isMarkdownName(name: string): boolean {
  return /^.+\.(md|markdown)$/is.test(name);
}

/** The trimmed name, with ".md" added unless it already is a Markdown name. */
export function withMarkdownExtension(name: string): string {
  const trimmed = name.trim();
  return isMarkdownName(trimmed) ? trimmed : `${trimmed}.md`;
}

/** A relative path of a Markdown file with at most 8 valid segments. */
export function isLibraryPath(path: unknown): path is string {
  if (typeof path !== "string" || path === "") return false;
  const segments = path.split("/");
  if (segments.length > MAX_SEGMENTS) return false;
  if (!segments.every((s) => validateName(s) === null)) return false;
  return isMarkdownName(segments[segments.length - 1] as string);
}

export function baseName(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? path : path.slice(at + 1);
}

/** The folder holding the path; empty text at the top. */
export function parentPath(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

export function joinPath(folder: string, name: string): string {
  return folder === "" ? name : `${folder}/${name}`;
}

/** The name without a final ".md" or ".markdown", for display. */
export function stripMarkdownExtension(name: string): string {
  return name.replace(/\.(md|markdown)$/i, "");
}

/** True when the path is the folder itself or lies inside it. */
export function isInside(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

/** The path with the prefix swapped, when it lies inside the old prefix; else unchanged. */
export function replacePrefix(path: string, from: string, to: string): string {
  if (path === from) return to;
  if (path.startsWith(`${from}/`)) return to + path.slice(from.length);
  return path;
}

/** Every proper ancestor folder, outermost first. */
export function ancestorsOf(path: string): string[] {
  const segments = path.split("/");
  const out: string[] = [];
  for (let i = 1; i < segments.length; i++) out.push(segments.slice(0, i).join("/"));
  return out;
}

const two = (n: number) => String(n).padStart(2, "0");

/** "Note YYYY-MM-DD HH-MM.md" in local time. */
export function datedNoteName(date: Date): string {
  return `Note ${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}-${two(date.getMinutes())}.md`;
}

/** The name, or the first free "name 2" … "name 999" (case-insensitive); unchanged when all are taken. */
export function uniqueName(name: string, taken: Iterable<string>): string {
  const used = new Set([...taken].map((t) => t.toLowerCase()));
  if (!used.has(name.toLowerCase())) return name;
  const ext = /\.(md|markdown)$/i.exec(name)?.[0] ?? "";
  const stem = name.slice(0, name.length - ext.length);
  for (let n = 2; n <= 999; n++) {
    const candidate = `${stem} ${n}${ext}`;
    if (!used.has(candidate.toLowerCase())) return candidate;
  }
  return name;
}

/** The base names of the entries directly inside the folder. */
export function namesInFolder(entries: readonly { path: string }[], folder: string): string[] {
  return entries.filter((e) => parentPath(e.path) === folder).map((e) => baseName(e.path));
}

/** The number of runs of letters, digits, apostrophes and hyphens. */
export function countWords(text: string): number {
  let count = 0;
  for (const _ of text.matchAll(/[\p{L}\p{N}'’-]+/gu)) count++;
  return count;
}

// ---- The folder tree -------------------------------------------------------------------------

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function sortLevel(nodes: LibraryNode[]): void {
  nodes.sort((a, b) => (a.kind !== b.kind ? (a.kind === "folder" ? -1 : 1) : collator.compare(a.name, b.name)));
  for (const node of nodes) if (node.children.length > 0) sortLevel(node.children);
}

/** The forest of a listing; entries whose parent is missing or is a file are left out. */
export function buildTree(entries: readonly LibraryEntry[]): LibraryNode[] {
  const nodes = new Map<string, LibraryNode>();
  for (const e of entries) {
    nodes.set(e.path, { path: e.path, name: baseName(e.path), kind: e.kind, modifiedMs: e.modifiedMs, children: [] });
  }
  const roots: LibraryNode[] = [];
  for (const node of nodes.values()) {
    const parent = parentPath(node.path);
    if (parent === "") roots.push(node);
    else {
      const holder = nodes.get(parent);
      if (holder && holder.kind === "folder") holder.children.push(node);
    }
  }
  sortLevel(roots);
  return roots;
}

export interface VisibleRow {
  node: LibraryNode;
  depth: number;
  parent: string;
  /** The row's place among its siblings, from 1, and how many siblings there are. */
  position: number;
  siblings: number;
}

/** The rows shown, depth first, descending only into expanded folders; depth 1 at the roots. */
export function flattenTree(forest: readonly LibraryNode[], expanded: ReadonlySet<string>): VisibleRow[] {
  const rows: VisibleRow[] = [];
  const walk = (nodes: readonly LibraryNode[], depth: number, parent: string) => {
    for (const [index, node] of nodes.entries()) {
      rows.push({ node, depth, parent, position: index + 1, siblings: nodes.length });
      if (node.kind === "folder" && expanded.has(node.path)) walk(node.children, depth + 1, node.path);
    }
  };
  walk(forest, 1, "");
  return rows;
}

/** Every file of the forest, in tree order. */
export function allFiles(forest: readonly LibraryNode[]): LibraryNode[] {
  const out: LibraryNode[] = [];
  const walk = (nodes: readonly LibraryNode[]) => {
    for (const node of nodes) {
      if (node.kind === "file") out.push(node);
      else walk(node.children);
    }
  };
  walk(forest);
  return out;
}

/** Folder names and the file name without extension joined with " / ". */
export function displayPath(path: string): string {
  return stripMarkdownExtension(path).split("/").join(" / ");
}
