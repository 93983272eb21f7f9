// The library page's dialogs: naming a new or renamed file or folder, and confirming a delete.

import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Modal } from "../components/Modal";
import { failureText, useLibraryBackend } from "./backend";
import { findDocument, type DocumentStore } from "./documentStore";
import { baseName, isMarkdownName, KIND_TEXTS, stripMarkdownExtension, validateName, withMarkdownExtension, type LibraryKind } from "./names";

/** The trimmed name as it will be stored: with the extension for files. */
export function finalName(name: string, file: boolean): string {
  return file ? withMarkdownExtension(name) : name.trim();
}

/** Null when the name can be used, else the sentence shown under the field. */
export function nameProblem(name: string, file: boolean): string | null {
  if (name.trim() === "") return "Enter a name.";
  const final = finalName(name, file);
  const problem = validateName(final);
  if (problem) return problem;
  if (file && !isMarkdownName(final)) return "Use a name ending in .md.";
  return null;
}

/** The bin deleted items go to, named as on this system: the desktop's Trash, Windows' Recycle Bin. */
export const BIN_NAME = typeof navigator !== "undefined" && /^Win/i.test(navigator.platform) ? "Recycle Bin" : "Trash";

/** A question that stops the user (a delete, unsaved text), named by its title and kept open while its answer runs. */
function question(title: string, busy: boolean, onClose: () => void) {
  return { title, label: title, role: "alertdialog" as const, onClose, dismissable: !busy };
}

export interface NameDialogProps {
  title: string;
  initial: string;
  placeholder?: string;
  submit: string;
  file: boolean;
  /** Runs the request with the final name; a rejection's sentence stays in the dialog. */
  onSubmit: (name: string) => Promise<void>;
  onClose: () => void;
}

export function NameDialog({ title, initial, placeholder, submit, file, onSubmit, onClose }: NameDialogProps) {
  const [name, setName] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => field.current?.select(), []);

  const send = async (event: FormEvent) => {
    event.preventDefault();
    const found = nameProblem(name, file);
    setProblem(found);
    if (found) {
      field.current?.focus();
      return;
    }
    setBusy(true);
    setFailure(null);
    try {
      await onSubmit(finalName(name, file));
    } catch (error) {
      setFailure(failureText(error));
      setBusy(false);
    }
  };

  return (
    <Modal
      title={title}
      label={title}
      onClose={onClose}
      dismissable={!busy}
      initialFocus={field}
      onSubmit={(e) => void send(e)}
      actions={
        <>
          <button type="button" onClick={onClose} disabled={busy}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? "Saving…" : submit}</button>
        </>
      }
    >
      <label className="field">
        Name
        <input
          ref={field}
          name="name"
          maxLength={120}
          value={name}
          placeholder={placeholder}
          aria-invalid={problem !== null}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      {problem && <p className="field__error" role="alert">{problem}</p>}
      {failure && <p className="dialog__error" role="alert">{failure}</p>}
    </Modal>
  );
}

export interface DeleteDialogProps {
  title: string;
  name: string;
  folder: boolean;
  onConfirm: () => Promise<void>;
  onClose: () => void;
}

export function DeleteDialog({ title, name, folder, onConfirm, onClose }: DeleteDialogProps) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const confirm = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await onConfirm();
    } catch (error) {
      setFailure(failureText(error));
      setBusy(false);
    }
  };
  return (
    <Modal
      {...question(title, busy, onClose)}
      actions={
        <>
          <button type="button" onClick={onClose} disabled={busy}>Cancel</button>
          <button type="button" className="button--danger" onClick={() => void confirm()} disabled={busy}>
            {busy ? "Deleting…" : "Delete"}
          </button>
        </>
      }
    >
      <p>
        “{name}”{folder ? " and everything in it" : ""} will move to the {BIN_NAME}. You can restore it from there.
      </p>
      {failure && <p className="dialog__error" role="alert">{failure}</p>}
    </Modal>
  );
}

export interface LeaveDialogProps {
  store: DocumentStore;
  /** Goes where the user was heading. */
  onLeave: () => void;
  onClose: () => void;
}

/** Asked before leaving a file whose text a failed save or a conflict left unsaved. */
export function LeaveDialog({ store, onLeave, onClose }: LeaveDialogProps) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const one = KIND_TEXTS[store.kind].one;
  const name = stripMarkdownExtension(baseName(store.path));
  const title = `Your changes to “${name}” aren't saved`;
  const save = store.snapshot.save;
  const reason = save.state === "error" ? `Not saved. ${save.message}` : "This file changed on disk.";
  const saveAgain = async () => {
    setBusy(true);
    setFailure(null);
    if (await store.saveAgain()) {
      onLeave();
      return;
    }
    const now = store.snapshot.save;
    setFailure(now.state === "error" ? `Not saved. ${now.message}` : "This file changed on disk.");
    setBusy(false);
  };
  const discard = async () => {
    setBusy(true);
    await store.discard();
    onLeave();
  };
  return (
    <Modal
      {...question(title, busy, onClose)}
      actions={
        <>
          <button type="button" onClick={onClose} disabled={busy}>Keep editing</button>
          <button type="button" onClick={() => void saveAgain()} disabled={busy}>{busy ? "Saving…" : "Save again"}</button>
          <button type="button" className="button--danger" onClick={() => void discard()} disabled={busy}>Discard changes</button>
        </>
      }
    >
      <p>{reason}</p>
      <p>Keep editing to stay with your text, save it again, or discard your changes to this {one}.</p>
      {failure && <p className="dialog__error" role="alert">{failure}</p>}
    </Modal>
  );
}

/**
 * Guards leaving an open file: `leave(path, go)` runs `go` at once when the file's text is on disk,
 * after writing it when it is still waiting for its save, and asks the user first when a failed
 * save or a conflict leaves it unsaved; then `go` runs only when the text was saved or thrown
 * away. Show `dialog` somewhere on the page.
 */
export function useLeaveCheck(kind: LibraryKind): { leave: (path: string | null, go: () => void) => void; dialog: ReactNode } {
  const backend = useLibraryBackend();
  const [asking, setAsking] = useState<{ store: DocumentStore; go: () => void } | null>(null);
  const leave = useCallback(
    (path: string | null, go: () => void) => {
      const store = path === null ? null : findDocument(backend, kind, path);
      if (!store || store.closed || !store.holdsUnsaved) go();
      else if (store.needsAnswer) setAsking({ store, go });
      else {
        // Typed a moment ago: written first, and a save that fails now asks before leaving.
        void store.commit().then((saved) => {
          if (saved || !store.needsAnswer) go();
          else setAsking({ store, go });
        });
      }
    },
    [backend, kind],
  );
  const dialog = asking && (
    <LeaveDialog
      store={asking.store}
      onClose={() => setAsking(null)}
      onLeave={() => {
        setAsking(null);
        asking.go();
      }}
    />
  );
  return { leave, dialog };
}
