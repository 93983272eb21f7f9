// Note images: filling rendered image figures from the library, and storing pasted images as
// files beside the note (".images/<name>").

import { useCallback, useState } from "react";
import { failureText, useLibraryBackend, type LibraryBackend } from "./backend";
import { isNoteImageSource } from "./markdown";
import { parentPath, type LibraryKind } from "./names";

export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];
export const IMAGE_LIMIT_BYTES = 10_485_760;
export const IMAGE_TYPE_REFUSED = "Only PNG, JPEG, GIF and WebP images can go in a note.";
export const IMAGE_TOO_LARGE = "This image is over 10 MB, so Olvarn can't add it. Use a smaller one.";
export const IMAGE_ADDING = "Adding the image…";
const IMAGE_UNREADABLE = "Could not read the image.";
const IMAGE_NOT_SAVED = "Could not save the image. Check the folder and retry.";

/** Data URLs of images already read, for the window's lifetime. */
const cache = new Map<string, string>();
const cacheKey = (kind: LibraryKind, note: string, src: string) => `${kind}\u0000${parentPath(note)}\u0000${src}`;

/** Fills every rendered image of the container that is not yet filled for its source. */
export function loadNoteImages(container: HTMLElement, backend: LibraryBackend, kind: LibraryKind, note: string): void {
  for (const figure of Array.from(container.querySelectorAll<HTMLElement>("figure.md-image"))) {
    const img = figure.querySelector("img");
    const src = figure.dataset.src ?? "";
    if (!img || img.dataset.filled === src) continue;
    img.dataset.filled = src;
    const missing = () => figure.classList.add("md-image--missing");
    if (!isNoteImageSource(src) || !backend.available()) {
      missing();
      continue;
    }
    const key = cacheKey(kind, note, src);
    const known = cache.get(key);
    if (known !== undefined) {
      img.src = known;
      continue;
    }
    backend.readImage(kind, note, src).then(
      (data) => {
        cache.set(key, data);
        if (img.dataset.filled === src) img.src = data;
      },
      missing,
    );
  }
}

/** The first image file on the clipboard, or null when the paste is not an image paste. */
export function clipboardImage(data: DataTransfer | null): File | null {
  for (const item of Array.from(data?.items ?? [])) {
    if (item.kind === "file" && item.type.startsWith("image/")) return item.getAsFile();
  }
  return null;
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error()));
    reader.onerror = () => reject(new Error());
    reader.readAsDataURL(file);
  });
}

export function useNoteImagePaste(kind: LibraryKind, note: string | null) {
  const backend = useLibraryBackend();
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const enabled = note !== null && backend.available();
  const paste = useCallback(
    async (file: File): Promise<string | null> => {
      if (note === null) return null;
      if (!IMAGE_TYPES.includes(file.type)) {
        setMessage(IMAGE_TYPE_REFUSED);
        return null;
      }
      if (file.size > IMAGE_LIMIT_BYTES) {
        setMessage(IMAGE_TOO_LARGE);
        return null;
      }
      setMessage(IMAGE_ADDING);
      setBusy(true);
      try {
        let dataUrl: string;
        try {
          dataUrl = await readDataUrl(file);
        } catch {
          setMessage(IMAGE_UNREADABLE);
          return null;
        }
        const base64 = dataUrl.slice(dataUrl.indexOf(",") + 1);
        try {
          const src = await backend.saveImage(kind, note, base64);
          cache.set(cacheKey(kind, note, src), dataUrl);
          setMessage(null);
          return src;
        } catch (error) {
          setMessage(error instanceof Error && error.message.trim() !== "" ? failureText(error) : IMAGE_NOT_SAVED);
          return null;
        }
      } finally {
        setBusy(false);
      }
    },
    [backend, kind, note],
  );
  return { enabled, paste, message, busy, clear: useCallback(() => setMessage(null), []), backend };
}
