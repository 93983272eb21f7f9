// TeleVyr's side panel: the user's scripts and notes as trees, with compact forms to create,
// rename and delete files and folders during a call.

import { FilePlus, FolderPlus, Pencil, Trash2 } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { failureText, useLibraryBackend } from "../library/backend";
import { BIN_NAME, DeleteDialog, finalName, NameDialog, nameProblem, useLeaveCheck } from "../library/dialogs";
import { findDocument } from "../library/documentStore";
import { itemName } from "../library/LibraryPage";
import { LibraryTree, type TreeSelection } from "../library/LibraryTree";
import {
  ancestorsOf, baseName, capitalise, datedNoteName, isInside, KIND_TEXTS, namesInFolder, parentPath, replacePrefix,
  stripMarkdownExtension, uniqueName, type LibraryKind, type LibraryNode,
} from "../library/names";
import { useLibraryListing } from "../library/stores";

export interface TeleVyrFilesProps {
  kind: LibraryKind;
  active: boolean;
  /** The open file of this kind. */
  open: string | null;
  onOpen: (path: string) => void;
  onCreatedFile: (path: string) => void;
  /** A file or folder moved from one path to another. */
  onMoved: (from: string, to: string) => void;
  onRemoved: (path: string) => void;
  inMain?: boolean;
  expanded: ReadonlySet<string>;
  onToggle: (path: string) => void;
  onExpand: (paths: string[]) => void;
}

type Form = { type: "new"; folder: boolean; parent: string } | { type: "rename"; target: TreeSelection } | { type: "delete"; target: TreeSelection };

const NEW_TIPS: Record<LibraryKind, string> = {
  notes: "Start a note here, named with today's date.",
  scripts: "Write a new script here. It opens in the teleprompter, ready to type.",
};

function has(forest: LibraryNode[], path: string, kind: "file" | "folder"): boolean {
  return forest.some((n) => (n.path === path && n.kind === kind) || (n.kind === "folder" && isInside(path, n.path) && has(n.children, path, kind)));
}

export function TeleVyrFiles({ kind, active, open, onOpen, onCreatedFile, onMoved, onRemoved, expanded, onToggle, onExpand }: TeleVyrFilesProps) {
  const texts = KIND_TEXTS[kind];
  const backend = useLibraryBackend();
  const listing = useLibraryListing(kind);
  const [selectedFolder, setSelectedFolder] = useState<string | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const [status, setStatus] = useState("");
  // Renaming what holds the open file asks first when its text is unsaved, as leaving it does.
  const { leave, dialog: leaveDialog } = useLeaveCheck(kind);
  const ready = listing.load.state === "ready";
  const entries = listing.load.state === "ready" ? listing.load.listing.entries : [];

  const { refresh } = listing;
  const wasActive = useRef(active);
  useEffect(() => {
    if (active && !wasActive.current) refresh(true);
    if (!active) setForm((f) => (f?.type === "new" ? null : f));
    wasActive.current = active;
  }, [active, refresh]);

  const folder = selectedFolder !== null && (!ready || has(listing.tree, selectedFolder, "folder")) ? selectedFolder : null;
  const openHere = open !== null && ready && has(listing.tree, open, "file") ? open : null;
  const target: TreeSelection | null = folder ? { path: folder, kind: "folder" } : openHere ? { path: openHere, kind: "file" } : null;
  const parent = folder ?? (openHere ? parentPath(openHere) : "");

  const startNew = (isFolder: boolean) => setForm({ type: "new", folder: isFolder, parent });

  const pick = (node: LibraryNode) => {
    if (node.kind === "folder") {
      setSelectedFolder(node.path);
      onToggle(node.path);
    } else {
      setSelectedFolder(null);
      onOpen(node.path);
    }
  };

  const create = async (name: string, isFolder: boolean, where: string) => {
    const entry = await backend.create(kind, where, name, isFolder);
    setForm(null);
    listing.refresh(true);
    onExpand([...ancestorsOf(entry.path), ...(isFolder ? [entry.path] : [])]);
    if (isFolder) {
      setSelectedFolder(entry.path);
      setStatus(`Folder ${name} created.`);
    } else {
      setSelectedFolder(null);
      onCreatedFile(entry.path);
      setStatus(`${capitalise(texts.one)} ${stripMarkdownExtension(name)} created.`);
    }
  };

  const rename = async (t: TreeSelection, name: string) => {
    // The open file's last edits go to its old name before it moves.
    if (open !== null && isInside(open, t.path)) await findDocument(backend, kind, open)?.commit();
    const entry = await backend.rename(kind, t.path, name);
    setForm(null);
    if (folder !== null) setSelectedFolder(replacePrefix(folder, t.path, entry.path));
    onMoved(t.path, entry.path);
    listing.refresh(true);
    setStatus("Renamed.");
  };

  const remove = async (t: TreeSelection) => {
    await backend.remove(kind, t.path);
    setForm(null);
    setSelectedFolder(null);
    onRemoved(t.path);
    listing.refresh(true);
    setStatus(`${t.kind === "folder" ? "Folder" : capitalise(texts.one)} moved to the ${BIN_NAME}.`);
  };

  const initialNewName = (isFolder: boolean, where: string) => {
    const taken = namesInFolder(entries, where);
    if (isFolder) return uniqueName("New folder", taken);
    return stripMarkdownExtension(uniqueName(kind === "notes" ? datedNoteName(new Date()) : "New script.md", taken));
  };

  return (
    <div className="televyr-files">
      <div className="televyr-files__head">
        <button type="button" className="tool-button" disabled={!ready} data-tooltip={NEW_TIPS[kind]} onClick={() => startNew(false)}>
          <IconLabel icon={FilePlus} label={texts.newFile} />
        </button>
        <button type="button" className="icon-button" disabled={!ready} data-tooltip={`Make a folder here for your ${texts.many}.`} onClick={() => startNew(true)}>
          <IconLabel icon={FolderPlus} label="New folder" />
        </button>
        {target && (
          <>
            <button type="button" className="icon-button" aria-label={`Rename ${itemName(target)}`} data-tooltip={`Rename ${itemName(target)}.`} onClick={() => leave(open !== null && isInside(open, target.path) ? open : null, () => setForm({ type: "rename", target }))}>
              <Pencil className="icon" size={16} aria-hidden="true" focusable="false" />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Delete ${itemName(target)}`}
              data-tooltip={`Move ${itemName(target)} to the ${BIN_NAME}. You're asked first.`}
              onClick={() => setForm({ type: "delete", target })}
            >
              <Trash2 className="icon" size={16} aria-hidden="true" focusable="false" />
            </button>
          </>
        )}
      </div>
      {status && <p className="status-line" role="status">{status}</p>}
      {form?.type === "new" && (
        <NewItemForm
          title={form.folder ? "New folder" : texts.newFile}
          parentName={form.parent === "" ? null : baseName(form.parent)}
          initial={initialNewName(form.folder, form.parent)}
          file={!form.folder}
          onSubmit={(name) => create(name, form.folder, form.parent)}
          onClose={() => setForm(null)}
        />
      )}
      {form?.type === "rename" && (
        <NameDialog
          title={`Rename ${form.target.kind === "folder" ? "folder" : texts.one}`}
          initial={itemName(form.target)}
          submit="Rename"
          file={form.target.kind === "file"}
          onSubmit={(name) => rename(form.target, name)}
          onClose={() => setForm(null)}
        />
      )}
      {form?.type === "delete" && (
        <DeleteDialog
          title={`Delete this ${form.target.kind === "folder" ? "folder" : texts.one}?`}
          name={itemName(form.target)}
          folder={form.target.kind === "folder"}
          onConfirm={() => remove(form.target)}
          onClose={() => setForm(null)}
        />
      )}
      {listing.load.state === "loading" && <p role="status">Loading your {texts.many}…</p>}
      {listing.load.state === "error" && (
        <div role="alert">
          <p>{listing.load.message}</p>
          <button type="button" onClick={() => listing.refresh()}>Try again</button>
        </div>
      )}
      {ready && listing.tree.length === 0 && <p className="televyr-empty" data-keep-clear>{texts.empty}. {texts.newFile} starts one.</p>}
      {(ready || listing.load.state === "error") && listing.tree.length > 0 && (
        <LibraryTree label={texts.title === "Manual notes" ? "Notes" : "Scripts"} nodes={listing.tree} expanded={expanded} selected={folder ?? openHere} onToggle={onToggle} onPick={pick} unsaved={listing.unsaved} />
      )}
      {leaveDialog}
    </div>
  );
}

function NewItemForm({ title, parentName, initial, file, onSubmit, onClose }: {
  title: string;
  parentName: string | null;
  initial: string;
  file: boolean;
  onSubmit: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => field.current?.select(), []);
  const send = async (event: FormEvent) => {
    event.preventDefault();
    const found = nameProblem(name, file);
    setProblem(found);
    if (found) return;
    setBusy(true);
    try {
      await onSubmit(finalName(name, file));
    } catch (error) {
      setProblem(failureText(error));
      setBusy(false);
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") onClose();
  };
  return (
    <form className="televyr-files__form" onSubmit={(e) => void send(e)} onKeyDown={onKey} aria-label={title}>
      <span className="televyr-files__form-title">
        {title}
        {parentName !== null && ` · In ${parentName}`}
      </span>
      <input ref={field} aria-label="Name" maxLength={120} value={name} onChange={(e) => setName(e.target.value)} />
      {problem && <p className="field__error" role="alert">{problem}</p>}
      <button type="submit" disabled={busy}>Create</button>
    </form>
  );
}
