// The Notes and Scripts pages: where each kind is kept, the folder tree with its file and folder
// actions, and the editor of the open file.

import { Ellipsis } from "lucide-react";
import { useEffect, useState } from "react";
import { useSearchParams } from "react-router";
import { guardLeaving } from "../lib/leaveGuard";
import { useStartSession } from "../lib/startSession";
import { useUpdates } from "../lib/useUpdates";
import { chooseFolder, failureText, openFolder, resetFolder, useLibraryBackend } from "./backend";
import { BIN_NAME, DeleteDialog, NameDialog, useLeaveCheck } from "./dialogs";
import { findDocument } from "./documentStore";
import { DocumentPreview, NoteEditor, SourceEditor } from "./editors";
import { LibraryTree, type TreeSelection } from "./LibraryTree";
import {
  ancestorsOf, baseName, capitalise, isInside, isLibraryPath, KIND_TEXTS, parentPath, replacePrefix,
  stripMarkdownExtension, type LibraryKind, type LibraryNode,
} from "./names";
import { useLibraryDocument, useLibraryFolders, useLibraryListing, useUnsavedDocument } from "./stores";
import "./library.css";

const LEADS: Record<LibraryKind, string> = {
  notes: "Your own notes, as Markdown files on this computer. They work offline and never leave this computer.",
  scripts: "What you plan to say, as Markdown files on this computer. Read one in TeleVyr during a session, in an overlay on top of your call.",
};
const EMPTY_LEADS: Record<LibraryKind, string> = {
  notes: "Write down anything from a call. Each note is a Markdown file you can open in any editor.",
  scripts: "Write what you want to say. Pick a script when you start a session and read it in TeleVyr.",
};
const PLACEHOLDERS: Record<LibraryKind, string> = { notes: "Acme call", scripts: "Q3 pitch" };
export const FOLDER_MISSING = "This folder can't be found. Choose another folder or use the default.";

type Dialog =
  | { type: "new"; folder: boolean; parent: string }
  | { type: "rename"; target: TreeSelection }
  | { type: "delete"; target: TreeSelection };

/** The name shown for an item: a file without its extension. */
export const itemName = (target: TreeSelection) =>
  target.kind === "file" ? stripMarkdownExtension(baseName(target.path)) : baseName(target.path);

function findNode(forest: LibraryNode[], path: string): LibraryNode | null {
  for (const node of forest) {
    if (node.path === path) return node;
    if (node.kind === "folder" && isInside(path, node.path)) {
      const inner = findNode(node.children, path);
      if (inner) return inner;
    }
  }
  return null;
}

export function LibraryPage({ kind }: { kind: LibraryKind }) {
  const texts = KIND_TEXTS[kind];
  const backend = useLibraryBackend();
  const { installing } = useUpdates();
  const startSession = useStartSession();
  const [params, setParams] = useSearchParams();
  const rawFile = params.get("file");
  const requested = isLibraryPath(rawFile) ? rawFile : null;
  const listing = useLibraryListing(kind);
  const folders = useLibraryFolders();
  const [selected, setSelected] = useState<TreeSelection | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(requested ? ancestorsOf(requested) : []));
  const [status, setStatus] = useState("");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [preview, setPreview] = useState(false);
  const { leave, dialog: leaveDialog } = useLeaveCheck(kind);
  // The side navigation leaves the open file the way picking another one does.
  const openFile = requested;
  useEffect(() => guardLeaving((go) => leave(openFile, go)), [leave, openFile]);
  // A file whose text is unsaved stays open even when it left the folder (deleted or moved elsewhere).
  const unsaved = useUnsavedDocument(kind, requested);

  const ready = listing.load.state === "ready";
  const inListing = (path: string, kindOf: "file" | "folder") => {
    const node = findNode(listing.tree, path);
    return node !== null && node.kind === kindOf;
  };
  // While a listing is shown, an open file or selection that is not in it counts as absent.
  const file = requested !== null && (!ready || unsaved || inListing(requested, "file")) ? requested : null;
  const selection = selected !== null && (!ready || inListing(selected.path, selected.kind)) ? selected : null;

  const setFile = (path: string | null) => {
    setParams((p) => {
      const next = new URLSearchParams(p);
      if (path === null) next.delete("file");
      else next.set("file", path);
      return next;
    }, { replace: true });
  };

  const clearAll = () => {
    setFile(null);
    setSelected(null);
    setExpanded(new Set());
  };

  if (!backend.available()) {
    return (
      <main className="library-page">
        <header className="page-header">
          <h1>{texts.title}</h1>
        </header>
        <div className="empty-state">
          <p className="empty-state__title">{texts.desktopOnly}</p>
          <p>They are Markdown files in a folder on your computer, so they open in the app, not in a browser.</p>
        </div>
      </main>
    );
  }

  const folder = folders.load.state === "ready" ? folders.load.folders[kind] : null;
  const parentForNew = selection ? (selection.kind === "folder" ? selection.path : parentPath(selection.path)) : "";

  const change = async () => {
    try {
      const chosen = await chooseFolder(kind);
      if (chosen === null) return;
      folders.set(chosen);
      clearAll();
      setStatus(`${texts.title} now come from the folder you chose.`);
      listing.refresh();
    } catch (error) {
      setStatus(failureText(error));
    }
  };
  const reset = async () => {
    try {
      folders.set(await resetFolder(kind));
      clearAll();
      setStatus(`${texts.title} now come from the default folder.`);
      listing.refresh();
    } catch (error) {
      setStatus(failureText(error));
    }
  };
  const open = async () => {
    try {
      await openFolder(kind);
    } catch (error) {
      setStatus(failureText(error));
    }
  };

  const pick = (node: LibraryNode) => {
    setSelected({ path: node.path, kind: node.kind });
    if (node.kind === "folder") {
      setExpanded((old) => {
        const next = new Set(old);
        if (next.has(node.path)) next.delete(node.path);
        else next.add(node.path);
        return next;
      });
    } else if (node.path !== file) leave(file, () => setFile(node.path));
  };

  const create = async (name: string, isFolder: boolean, parent: string) => {
    const entry = await backend.create(kind, parent, name, isFolder);
    setDialog(null);
    listing.refresh(true);
    setExpanded((old) => new Set([...old, ...ancestorsOf(entry.path), ...(isFolder ? [entry.path] : [])]));
    setSelected({ path: entry.path, kind: entry.kind });
    if (entry.kind === "file") leave(file, () => setFile(entry.path));
    setStatus(isFolder ? `Folder ${name} created.` : `${capitalise(texts.one)} ${stripMarkdownExtension(name)} created.`);
  };

  const rename = async (target: TreeSelection, name: string) => {
    // The open file's last edits go to its old name before it moves.
    if (file !== null && isInside(file, target.path)) await findDocument(backend, kind, file)?.commit();
    const entry = await backend.rename(kind, target.path, name);
    setDialog(null);
    if (file !== null) setFile(replacePrefix(file, target.path, entry.path));
    setExpanded((old) => new Set([...old].map((p) => replacePrefix(p, target.path, entry.path))));
    setSelected({ path: entry.path, kind: entry.kind });
    listing.refresh(true);
    setStatus("Renamed.");
  };

  const remove = async (target: TreeSelection) => {
    await backend.remove(kind, target.path);
    setDialog(null);
    if (file !== null && isInside(file, target.path)) {
      // The user chose to delete it, so its unsaved text goes with it.
      void findDocument(backend, kind, file)?.discard();
      setFile(null);
    }
    setSelected(null);
    listing.refresh(true);
    setStatus(`${target.kind === "folder" ? "Folder" : capitalise(texts.one)} moved to the ${BIN_NAME}.`);
  };

  const kindWord = (target: TreeSelection) => (target.kind === "folder" ? "folder" : texts.one);

  return (
    <main className="library-page">
      <header className="page-header">
        <h1>{texts.title}</h1>
        <p className="page-header__lead">{LEADS[kind]}</p>
        <button type="button" className="button--primary" disabled={installing} onClick={() => startSession(kind === "scripts" && file ? file : undefined)}>
          Start session
        </button>
      </header>

      <section aria-label="Where they are kept" className="library-folder card">
        <p>
          <span className="library-folder__label">Stored in</span>{" "}
          <span className="library-folder__path">
            {folder ? folder.path : folders.load.state === "error" ? folders.load.message : "Finding the folder…"}
          </span>
        </p>
        {folder && !folder.available && <p className="library-folder__missing" role="alert">{FOLDER_MISSING}</p>}
        <div className="library-folder__actions">
          <button type="button" onClick={() => leave(file, () => void change())}>Change folder</button>
          <button type="button" disabled={folder !== null && !folder.available} onClick={() => void open()}>Open folder</button>
          {folder?.custom && <button type="button" onClick={() => leave(file, () => void reset())}>Use default</button>}
        </div>
      </section>

      {status && <p className="status-line" role="status">{status}</p>}

      <div className="library-columns">
        <section className="library-files card" aria-label={`Your ${texts.many}`}>
          <h2>Your {texts.many}</h2>
          <div className="library-files__actions">
            <button type="button" onClick={() => setDialog({ type: "new", folder: false, parent: parentForNew })}>{texts.newFile}</button>
            <button type="button" onClick={() => setDialog({ type: "new", folder: true, parent: parentForNew })}>New folder</button>
            {selection && (
              <div className="item-menu">
                <button
                  type="button"
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  aria-label={selection.kind === "folder" ? "Folder options" : `${capitalise(texts.one)} options`}
                  onClick={() => setMenuOpen((o) => !o)}
                >
                  <Ellipsis size={16} aria-hidden="true" focusable="false" />
                </button>
                {menuOpen && (
                  <div role="menu" className="item-menu__list">
                    <button type="button" role="menuitem" onClick={() => { setMenuOpen(false); const target = selection; leave(file !== null && isInside(file, target.path) ? file : null, () => setDialog({ type: "rename", target })); }}>
                      Rename
                    </button>
                    <button type="button" role="menuitem" className="button--danger" onClick={() => { setMenuOpen(false); setDialog({ type: "delete", target: selection }); }}>
                      Delete
                    </button>
                  </div>
                )}
              </div>
            )}
          </div>
          {listing.load.state === "loading" && (
            <div className="placeholder-lines" aria-label={`Loading your ${texts.many}…`} role="status">
              {Array.from({ length: 5 }, (_, i) => <span key={i} className="placeholder-line" />)}
            </div>
          )}
          {listing.load.state === "error" && (
            <div role="alert">
              <p>{listing.load.message}</p>
              <button type="button" onClick={() => listing.refresh()}>Retry</button>
            </div>
          )}
          {listing.load.state === "ready" && listing.tree.length === 0 && (
            <div className="empty-state">
              <p className="empty-state__title">{texts.empty}</p>
              <p>{EMPTY_LEADS[kind]}</p>
            </div>
          )}
          {(listing.load.state === "ready" || listing.load.state === "error") && listing.tree.length > 0 && (
            <>
              <LibraryTree
                label={texts.title}
                nodes={listing.tree}
                expanded={expanded}
                selected={selection?.path ?? file}
                onToggle={(path) => pick({ path, name: baseName(path), kind: "folder", modifiedMs: 0, children: [] })}
                onPick={pick}
                unsaved={listing.unsaved}
              />
              {listing.load.state === "ready" && listing.load.listing.truncated && <p className="field__help">Only the first 5,000 files and folders are shown.</p>}
            </>
          )}
        </section>

        <section className="library-editor card" aria-label="Editor">
          <div className="library-editor__head">
            <h2>{file ? stripMarkdownExtension(baseName(file)) : kind === "notes" ? "No note open" : "No script open"}</h2>
            <button type="button" aria-pressed={preview} onClick={() => setPreview((p) => !p)}>Preview</button>
          </div>
          {file === null ? (
            <p className="empty-state">Choose a {texts.one} on the left, or make a new one.</p>
          ) : (
            <DocumentPane key={`${kind}\u0000${file}`} kind={kind} path={file} preview={preview} readOnly={installing} />
          )}
        </section>
      </div>

      {leaveDialog}
      {dialog?.type === "new" && (
        <NameDialog
          title={dialog.folder ? "New folder" : texts.newFile}
          initial=""
          placeholder={dialog.folder ? "Clients" : PLACEHOLDERS[kind]}
          submit={dialog.folder ? "Create folder" : `Create ${texts.one}`}
          file={!dialog.folder}
          onSubmit={(name) => create(name, dialog.folder, dialog.parent)}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.type === "rename" && (
        <NameDialog
          title={`Rename ${kindWord(dialog.target)}`}
          initial={itemName(dialog.target)}
          submit="Rename"
          file={dialog.target.kind === "file"}
          onSubmit={(name) => rename(dialog.target, name)}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.type === "delete" && (
        <DeleteDialog
          title={`Delete this ${kindWord(dialog.target)}?`}
          name={itemName(dialog.target)}
          folder={dialog.target.kind === "folder"}
          onConfirm={() => remove(dialog.target)}
          onClose={() => setDialog(null)}
        />
      )}
    </main>
  );
}

export const SCRIPT_PLACEHOLDER = "# Opening\n\nWrite it the way you want to say it.";

function DocumentPane({ kind, path, preview, readOnly }: { kind: LibraryKind; path: string; preview: boolean; readOnly: boolean }) {
  const doc = useLibraryDocument(kind, path);
  const flush = () => void doc.flush();
  const edit = (text: string) => {
    if (!readOnly) doc.setText(text);
  };
  const common = { save: doc.save, onReload: doc.reload, onKeepMine: doc.keepMine, onBlur: flush };
  if (doc.load.state === "loading") {
    return (
      <div className="placeholder-lines" role="status" aria-label="Opening the note…">
        <p>Opening the note…</p>
        {Array.from({ length: 6 }, (_, i) => <span key={i} className="placeholder-line" />)}
      </div>
    );
  }
  if (doc.load.state === "error") {
    return (
      <div role="alert">
        <p>{doc.load.message}</p>
        <button type="button" onClick={doc.retry}>Try again</button>
      </div>
    );
  }
  if (preview) {
    return doc.text.trim() === "" ? <p className="empty-state">Nothing written yet.</p> : <DocumentPreview kind={kind} path={path} text={doc.text} />;
  }
  if (kind === "notes") {
    return (
      <NoteEditor
        surface="page"
        kind={kind}
        path={path}
        value={doc.text}
        onChange={edit}
        readOnly={readOnly}
        placeholder="Start typing, use the formatting bar above, or paste an image."
        {...common}
      />
    );
  }
  return <SourceEditor label="Script text" value={doc.text} onChange={edit} readOnly={readOnly} placeholder={SCRIPT_PLACEHOLDER} {...common} />;
}
