// The library page's dialogs: naming a new or renamed file or folder, and confirming a delete.

import { useEffect, useRef, useState, type FormEvent } from "react";
import { failureText } from "./backend";
import { isMarkdownName, validateName, withMarkdownExtension } from "./names";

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

function useEscape(close: () => void, busy: boolean) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !busy) close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close, busy]);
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
  useEscape(onClose, busy);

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
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div role="dialog" aria-modal="true" aria-label={title} className="dialog">
        <form onSubmit={(e) => void send(e)}>
          <h2>{title}</h2>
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
          <div className="dialog__actions">
            <button type="button" onClick={onClose} disabled={busy}>Cancel</button>
            <button type="submit" disabled={busy}>{busy ? "Saving…" : submit}</button>
          </div>
        </form>
      </div>
    </div>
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
  useEscape(onClose, busy);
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
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div role="alertdialog" aria-modal="true" aria-label={title} className="dialog">
        <h2>{title}</h2>
        <p>
          “{name}”{folder ? " and everything in it" : ""} will move to the {BIN_NAME}. You can restore it from there.
        </p>
        {failure && <p className="dialog__error" role="alert">{failure}</p>}
        <div className="dialog__actions">
          <button type="button" onClick={onClose} disabled={busy}>Cancel</button>
          <button type="button" className="button--danger" onClick={() => void confirm()} disabled={busy}>
            {busy ? "Deleting…" : "Delete"}
          </button>
        </div>
      </div>
    </div>
  );
}
