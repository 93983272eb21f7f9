// The native side's copy of the text the page holds unsaved, so that a reload of the page (the
// program's own recovery of a hung or crashed web process, or any other) loses none of it.
//
//   startKeepingText();               // once, as the page starts in the desktop shell
//
// which is: restoreKeptText (the text kept before this page loaded comes back, each file listed
// unsaved; documents opened meanwhile wait for it) and keepUnsavedText (sends the copy as it
// changes).
//
// The copy is sent a short while after the typing pauses (and at least every two seconds while it
// goes on), at once when a document turns saved or unsaved, and as the page unloads.

import { invoke, invokeAndForget } from "../lib/bridge";
import { desktopBackend, type LibraryBackend } from "./backend";
import { DocumentStore, findDocument, holdOpens, unsavedDocuments, watchDocuments, watchTexts } from "./documentStore";
import { isLibraryPath, type LibraryKind } from "./names";

export const KEEP_PAUSE_MS = 300;
export const KEEP_AT_MOST_MS = 2_000;

interface KeptDocument {
  kind: LibraryKind;
  path: string;
  text: string;
  version: string;
}

function keptList(backend: LibraryBackend): KeptDocument[] {
  return unsavedDocuments()
    .filter((store) => store.backend === backend)
    .map((store) => ({ kind: store.kind, path: store.path, text: store.text, version: store.version ?? "" }));
}

const sameList = (a: KeptDocument[], b: KeptDocument[]) =>
  a.length === b.length && a.every((d, i) => d.kind === b[i]!.kind && d.path === b[i]!.path && d.text === b[i]!.text && d.version === b[i]!.version);

/** Sends the copy whenever the unsaved text changes; returns the end of it. */
export function keepUnsavedText(backend: LibraryBackend = desktopBackend): () => void {
  let sent: KeptDocument[] = [];
  let pause: ReturnType<typeof setTimeout> | null = null;
  let atMost: ReturnType<typeof setTimeout> | null = null;
  const send = () => {
    if (pause !== null) clearTimeout(pause);
    if (atMost !== null) clearTimeout(atMost);
    pause = atMost = null;
    const documents = keptList(backend);
    if (sameList(documents, sent)) return;
    sent = documents;
    invokeAndForget("keep_unsaved_text", { documents });
  };
  const typed = () => {
    if (pause !== null) clearTimeout(pause);
    pause = setTimeout(send, KEEP_PAUSE_MS);
    atMost ??= setTimeout(send, KEEP_AT_MOST_MS);
  };
  const stopTexts = watchTexts(typed);
  const stopDocuments = watchDocuments(send);
  window.addEventListener("pagehide", send);
  return () => {
    stopTexts();
    stopDocuments();
    window.removeEventListener("pagehide", send);
    if (pause !== null) clearTimeout(pause);
    if (atMost !== null) clearTimeout(atMost);
  };
}

function validKept(value: unknown): KeptDocument[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (d): d is KeptDocument =>
      typeof d === "object" && d !== null &&
      (d.kind === "notes" || d.kind === "scripts") && isLibraryPath(d.path) &&
      typeof d.text === "string" && typeof d.version === "string",
  );
}

/** Gives back the text kept before the page was loaded: each file not open yet holds it, unsaved. */
export async function restoreKeptText(backend: LibraryBackend = desktopBackend): Promise<number> {
  let kept: KeptDocument[];
  try {
    kept = validKept(await invoke("kept_unsaved_text"));
  } catch {
    return 0;
  }
  let restored = 0;
  for (const d of kept) {
    if (findDocument(backend, d.kind, d.path)) continue;
    DocumentStore.restore(backend, d.kind, d.path, d.text, d.version === "" ? null : d.version);
    restored++;
  }
  return restored;
}

/** Gives back what was kept before this page loaded, then keeps the copy up to date. */
export function startKeepingText(backend: LibraryBackend = desktopBackend): void {
  const restored = restoreKeptText(backend);
  holdOpens(restored);
  void restored.then(() => keepUnsavedText(backend));
}
