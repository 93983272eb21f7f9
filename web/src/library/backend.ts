// The library backend: the one object through which every notes and scripts surface reaches the
// library commands, with every reply checked field by field. The desktop backend is the default;
// a surface may be given another one (the practice session keeps its files in memory).
//
//   const backend = useLibraryBackend();
//   const doc = await backend.read("notes", "Acme call.md");   // rejects with a finished sentence

import { createContext, useContext } from "react";
import { checkedInvoke, isDesktop } from "../lib/bridge";
import type { ArgsOf, CommandName } from "../lib/commands";
import { isRecord } from "../lib/validators";
import type { LibraryEntry, LibraryKind } from "./names";

export const SOMETHING_WENT_WRONG = "Something went wrong. Please retry.";

export interface LibraryListing {
  entries: LibraryEntry[];
  truncated: boolean;
}

export interface LibraryDocument {
  text: string;
  version: string;
}

export type LibraryWriteResult = { status: "conflict" } | { status: "saved"; version: string };

export interface LibraryFolderStatus {
  path: string;
  custom: boolean;
  available: boolean;
}

export interface LibraryFolders {
  notes: LibraryFolderStatus;
  scripts: LibraryFolderStatus;
}

export interface LibraryBackend {
  available(): boolean;
  /** False when the teleprompter must not keep its workspace memory. */
  remember: boolean;
  getFolders(): Promise<LibraryFolders>;
  list(kind: LibraryKind): Promise<LibraryListing>;
  read(kind: LibraryKind, path: string): Promise<LibraryDocument>;
  write(kind: LibraryKind, path: string, text: string, version: string): Promise<LibraryWriteResult>;
  create(kind: LibraryKind, parent: string, name: string, folder: boolean): Promise<LibraryEntry>;
  rename(kind: LibraryKind, path: string, name: string): Promise<LibraryEntry>;
  remove(kind: LibraryKind, path: string): Promise<void>;
  /** The stored image's source, ".images/<file name>". */
  saveImage(kind: LibraryKind, note: string, data: string): Promise<string>;
  /** The image as a data URL. */
  readImage(kind: LibraryKind, note: string, src: string): Promise<string>;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

export function validEntry(value: unknown): LibraryEntry | null {
  if (!isRecord(value)) return null;
  const { path, kind, size, modifiedMs } = value;
  if (typeof path !== "string" || path === "") return null;
  if (kind !== "file" && kind !== "folder") return null;
  if (!finite(size) || !finite(modifiedMs)) return null;
  return { path, kind, size, modifiedMs };
}

export function validListing(value: unknown): LibraryListing | null {
  if (!isRecord(value) || !Array.isArray(value.entries) || typeof value.truncated !== "boolean") return null;
  return { entries: value.entries.flatMap((e) => validEntry(e) ?? []), truncated: value.truncated };
}

export function validDocument(value: unknown): LibraryDocument | null {
  if (!isRecord(value) || typeof value.text !== "string" || typeof value.version !== "string") return null;
  return { text: value.text, version: value.version };
}

export function validWriteResult(value: unknown): LibraryWriteResult | null {
  if (!isRecord(value)) return null;
  if (value.status === "conflict") return { status: "conflict" };
  if (value.status === "saved" && typeof value.version === "string") return { status: "saved", version: value.version };
  return null;
}

function validFolderStatus(value: unknown): LibraryFolderStatus | null {
  if (!isRecord(value)) return null;
  const { path, custom, available } = value;
  if (typeof path !== "string" || typeof custom !== "boolean" || typeof available !== "boolean") return null;
  return { path, custom, available };
}

export function validFolders(value: unknown): LibraryFolders | null {
  if (!isRecord(value)) return null;
  const notes = validFolderStatus(value.notes);
  const scripts = validFolderStatus(value.scripts);
  return notes && scripts ? { notes, scripts } : null;
}

export function validImageSource(value: unknown): string | null {
  return typeof value === "string" && /^\.images\/[^/]+$/.test(value) ? value : null;
}

export function validImageData(value: unknown): string | null {
  return typeof value === "string" && /^data:image\/(png|jpeg|gif|webp);base64,/.test(value) ? value : null;
}

function call<N extends CommandName, T>(command: N, args: ArgsOf<N>, validate: (v: unknown) => T | null): Promise<T> {
  return checkedInvoke(command, args, validate, SOMETHING_WENT_WRONG);
}

export const desktopBackend: LibraryBackend = {
  available: () => isDesktop(),
  remember: true,
  getFolders: () => call("library_folders", {}, validFolders),
  list: (kind) => call("library_list", { kind }, validListing),
  read: (kind, path) => call("library_read", { kind, path }, validDocument),
  write: (kind, path, text, version) => call("library_write", { kind, path, text, version }, validWriteResult),
  create: (kind, parent, name, folder) => call("library_create", { kind, parent, name, folder }, validEntry),
  rename: (kind, path, name) => call("library_rename", { kind, path, name }, validEntry),
  remove: async (kind, path) => {
    await call("library_delete", { kind, path }, () => true);
  },
  saveImage: (kind, note, data) => call("library_save_image", { kind, note, data }, validImageSource),
  readImage: (kind, note, src) => call("library_read_image", { kind, note, src }, validImageData),
};

/** `library_choose_folder`: the new folders, or null when the user closed the picker. */
export async function chooseFolder(kind: LibraryKind): Promise<LibraryFolders | null> {
  const reply = await call<"library_choose_folder", { folders: LibraryFolders | null }>("library_choose_folder", { kind }, (v) =>
    v === null ? { folders: null } : (() => {
      const folders = validFolders(v);
      return folders ? { folders } : null;
    })(),
  );
  return reply.folders;
}

export function resetFolder(kind: LibraryKind): Promise<LibraryFolders> {
  return call("library_reset_folder", { kind }, validFolders);
}

export async function openFolder(kind: LibraryKind): Promise<void> {
  await call("library_open_folder", { kind }, () => true);
}

/** The message of a failed library call, as a sentence. */
export function failureText(error: unknown): string {
  return error instanceof Error && error.message.trim() !== "" ? error.message : SOMETHING_WENT_WRONG;
}

export const LibraryBackendContext = createContext<LibraryBackend>(desktopBackend);

export function useLibraryBackend(): LibraryBackend {
  return useContext(LibraryBackendContext);
}
