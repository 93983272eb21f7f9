// Text files attached to a chat message: which files are accepted and how they are read. A file
// must be a small UTF-8 text file of a known kind; the first failure of a choice refuses all of it.
//
// Usage:
//   const read = await readChatFiles(attached.length, [...input.files]);
//   if ("error" in read) showNote(read.error); else attach(read.files);

import { newId, type ChatFile } from "./chatModel";

export const ACCEPTED_EXTENSIONS: readonly string[] = [
  ".txt", ".md", ".markdown", ".csv", ".tsv", ".json", ".jsonl", ".yaml", ".yml", ".xml",
  ".html", ".css", ".js", ".jsx", ".ts", ".tsx", ".py", ".rs", ".sql", ".log",
];
export const MAX_FILES = 3;
export const MAX_FILE_BYTES = 32_000;
export const MAX_FILE_CHARS = 7_000;

export const TOO_MANY_FILES = "Up to 3 files per message. Remove one to add another.";
export const WRONG_KIND = "Choose a text file, such as TXT, Markdown, CSV, JSON or code.";
export const TOO_BIG = "Choose a smaller file (up to 32 KB).";
export const NOT_UTF8 = "Could not read this file. Choose a UTF-8 text file and try again.";
export const BINARY = "This file contains binary data. Choose a text file.";
export const EMPTY = "This file is empty. Choose a file with text.";
export const TOO_LONG = "Choose a shorter file (up to 7,000 characters).";
export const READ_FAILED = "Could not read the files. Try again.";

/** The extension from the last ".", lower-cased; empty without one. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

// U+0000..U+0008, U+000B, U+000C, U+000E..U+001F and U+007F; tab and line breaks are text.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;

/** The text of one chosen file, or the sentence that refuses it. Checks run in this order. */
export function checkChatFile(name: string, bytes: Uint8Array): { text: string } | { error: string } {
  if (!ACCEPTED_EXTENSIONS.includes(extensionOf(name))) return { error: WRONG_KIND };
  if (bytes.byteLength > MAX_FILE_BYTES) return { error: TOO_BIG };
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: false }).decode(bytes);
  } catch {
    return { error: NOT_UTF8 };
  }
  if (CONTROL.test(text)) return { error: BINARY };
  if (text.trim() === "") return { error: EMPTY };
  if (text.length > MAX_FILE_CHARS) return { error: TOO_LONG };
  return { text };
}

export interface ChosenFile {
  name: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/**
 * Reads a choice of files to add to `attached` files already in the message: all of them, or the
 * first failure's sentence and none.
 */
export async function readChatFiles(attached: number, chosen: readonly ChosenFile[]): Promise<{ files: ChatFile[] } | { error: string }> {
  if (attached + chosen.length > MAX_FILES) return { error: TOO_MANY_FILES };
  const files: ChatFile[] = [];
  for (const file of chosen) {
    // The cheap checks first, so a large or foreign file is never read.
    if (!ACCEPTED_EXTENSIONS.includes(extensionOf(file.name))) return { error: WRONG_KIND };
    if (file.size > MAX_FILE_BYTES) return { error: TOO_BIG };
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch {
      return { error: READ_FAILED };
    }
    const checked = checkChatFile(file.name, bytes);
    if ("error" in checked) return checked;
    files.push({ id: newId(), name: file.name, size: bytes.byteLength, text: checked.text });
  }
  return { files };
}

export const ACCEPT_ATTRIBUTE = ACCEPTED_EXTENSIONS.join(",");

/** A chosen `File` as `readChatFiles` reads it (through FileReader where Blob has no arrayBuffer). */
export function chosenFile(file: File): ChosenFile {
  return {
    name: file.name,
    size: file.size,
    arrayBuffer: () =>
      typeof file.arrayBuffer === "function"
        ? file.arrayBuffer()
        : new Promise<ArrayBuffer>((resolve, reject) => {
            const reader = new FileReader();
            reader.onload = () => resolve(reader.result as ArrayBuffer);
            reader.onerror = () => reject(reader.error ?? new Error("read failed"));
            reader.readAsArrayBuffer(file);
          }),
  };
}
