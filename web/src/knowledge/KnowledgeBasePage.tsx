// The knowledge-base page ("/knowledge-base/:id"): capacity, documents, uploads, the document
// viewer, retries, removal, and the base's own details.

import { X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type DragEvent, type FormEvent } from "react";
import { useNavigate, useParams } from "react-router";
import { ApiError, errorMessage } from "../lib/api";
import { isUuidV4 } from "../lib/validators";
import { Breadcrumb, ConfirmDialog, Dialog, FailedState, Menu, MissingState, StatusLine, shortDate, titleButtonName, useNavigationNotice } from "../components/PageParts";
import {
  ACCEPT,
  ACCEPTED_TEXT,
  INDEX_FAILURES,
  KIND_LABELS,
  MAX_DOCUMENTS,
  MAX_NOTE_TEXT,
  STATUS_LABELS,
  capacityLine,
  deleteDocument,
  deleteKnowledgeBase,
  getDocumentText,
  getKnowledgeBase,
  plural,
  retryDocument,
  sizeText,
  splitPages,
  updateKnowledgeBase,
  validateNote,
  type DocumentText,
  type KnowledgeBase,
  type KnowledgeDocument,
} from "./kbModel";
import { CapacityMeter } from "./CapacityMeter";
import { BaseDetailsDialog } from "./KnowledgeBasesPage";
import { STAGE_LABELS, useUploads, type UploadRow, type Uploads } from "./useUploads";

export const QUIET_REFRESH_MS = 2500;

type PageState = { state: "loading" } | { state: "missing" } | { state: "failed"; message: string } | { state: "ready"; base: KnowledgeBase; documents: KnowledgeDocument[] };
type Open = null | "add" | "details" | "delete" | { remove: KnowledgeDocument } | { view: KnowledgeDocument };

const baseMissing = (e: unknown) => e instanceof ApiError && e.status === 404 && (e.reason === null || e.reason === "knowledge-base-not-found");
const documentMissing = (e: unknown) => e instanceof ApiError && e.status === 404 && e.reason === "document-not-found";

export function KnowledgeBaseRoute() {
  const { id = "" } = useParams();
  return <KnowledgeBasePage key={id} id={id} />;
}

function pagesText(d: KnowledgeDocument): string | null {
  if (d.pageCount === null) return null;
  if (d.kind === "pdf") return plural(d.pageCount, "page", "pages");
  if (d.kind === "pptx") return plural(d.pageCount, "slide", "slides");
  return null;
}

export function KnowledgeBasePage({ id }: { id: string }) {
  const navigate = useNavigate();
  const [status, setStatus] = useNavigationNotice();
  const [page, setPage] = useState<PageState>(() => (isUuidV4(id) ? { state: "loading" } : { state: "missing" }));
  const [open, setOpen] = useState<Open>(null);
  const [retrying, setRetrying] = useState<string | null>(null);
  const changes = useRef(0);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const load = useCallback(
    (quiet: boolean) => {
      if (!isUuidV4(id)) return;
      const ticket = changes.current;
      if (!quiet) setPage({ state: "loading" });
      getKnowledgeBase(id).then(
        ({ base, documents }) => mounted.current && ticket === changes.current && setPage({ state: "ready", base, documents }),
        (error: unknown) => {
          if (!mounted.current || ticket !== changes.current) return;
          if (baseMissing(error)) setPage({ state: "missing" });
          else if (quiet) setPage((p) => ({ ...p }));
          else setPage({ state: "failed", message: errorMessage(error) });
        },
      );
    },
    [id],
  );
  useEffect(() => load(false), [load]);

  const ready = page.state === "ready" ? page : null;
  const processing = ready?.documents.some((d) => d.status === "processing") ?? false;
  useEffect(() => {
    if (!processing) return;
    const timer = window.setTimeout(() => load(true), QUIET_REFRESH_MS);
    return () => window.clearTimeout(timer);
  }, [processing, page, load]);

  const change = (fn: (p: { base: KnowledgeBase; documents: KnowledgeDocument[] }) => { base: KnowledgeBase; documents: KnowledgeDocument[] }) => {
    changes.current++;
    setPage((p) => (p.state === "ready" ? { state: "ready", ...fn(p) } : p));
  };

  /** A document from an upload or retry goes on top (or replaces itself); a new one counts at once. */
  const receive = useCallback((doc: KnowledgeDocument) => {
    change(({ base, documents }) => {
      const known = documents.some((d) => d.id === doc.id);
      const rest = documents.filter((d) => d.id !== doc.id);
      const counted = known
        ? base
        : { ...base, documentCount: base.documentCount + 1, processingCount: base.processingCount + (doc.status === "processing" ? 1 : 0), readyCount: base.readyCount + (doc.status === "ready" ? 1 : 0), failedCount: base.failedCount + (doc.status === "failed" ? 1 : 0) };
      return { base: counted, documents: [doc, ...rest] };
    });
  }, []);

  const dropDocument = (doc: KnowledgeDocument) =>
    change(({ base, documents }) => ({
      base: {
        ...base,
        documentCount: Math.max(0, base.documentCount - 1),
        readyCount: Math.max(0, base.readyCount - (doc.status === "ready" ? 1 : 0)),
        processingCount: Math.max(0, base.processingCount - (doc.status === "processing" ? 1 : 0)),
        failedCount: Math.max(0, base.failedCount - (doc.status === "failed" ? 1 : 0)),
        tokenCount: Math.max(0, base.tokenCount - (doc.status === "ready" ? doc.tokenCount : 0)),
      },
      documents: documents.filter((d) => d.id !== doc.id),
    }));

  const uploads = useUploads({ knowledgeBaseId: id, documentCount: ready?.base.documentCount ?? 0, documents: ready?.documents ?? [], onDocument: receive });

  if (page.state === "missing") {
    return (
      <main className="page knowledge-page">
        <Breadcrumb to="/knowledge-base" section="Knowledge bases" current="Not found" />
        <MissingState title="That knowledge base no longer exists." text="It may have been deleted. Your other knowledge bases are on the Knowledge bases page." back="Back to knowledge bases" to="/knowledge-base" />
      </main>
    );
  }
  if (!ready) {
    return (
      <main className="page knowledge-page">
        <Breadcrumb to="/knowledge-base" section="Knowledge bases" current="Knowledge base" />
        {page.state === "failed" ? <FailedState message={page.message} onRetry={() => load(false)} /> : <p aria-busy="true">Loading…</p>}
      </main>
    );
  }

  const { base, documents } = ready;
  const active = uploads.rows.filter((r) => r.stage === "queued" || r.stage === "uploading").length;
  const failedRow = uploads.rows.find((r) => r.stage === "failed" && r.documentId === null);
  const notice = open === "add" ? null : active > 0 ? `Uploading ${active} ${active === 1 ? "file" : "files"}…` : failedRow ? `${failedRow.name} wasn't added. ${failedRow.message ?? ""}`.trim() : null;

  const retry = async (doc: KnowledgeDocument) => {
    setRetrying(doc.id);
    try {
      receive(await retryDocument(id, doc.id));
      setStatus(`Indexing ${doc.name} again.`);
    } catch (error) {
      if (documentMissing(error)) dropDocument(doc);
      else if (baseMissing(error)) setPage({ state: "missing" });
      setStatus(errorMessage(error));
    } finally {
      if (mounted.current) setRetrying(null);
    }
  };

  const capacityParts = [`${base.readyCount} ${base.readyCount === 1 ? "document" : "documents"} ready`];
  if (base.processingCount > 0) capacityParts.push(`${base.processingCount} processing`);
  if (base.failedCount > 0) capacityParts.push(`${base.failedCount} failed`);

  return (
    <main className="page knowledge-page">
      <Breadcrumb to="/knowledge-base" section="Knowledge bases" current={base.name} />
      <header className="page__header">
        <h1><button type="button" className="title-button" aria-label={titleButtonName(base.name)} onClick={() => setOpen("details")}>{base.name}</button></h1>
        {base.description.trim() ? <p>{base.description}</p> : <button type="button" onClick={() => setOpen("details")}>Add a description</button>}
        <Menu label="Knowledge base options" items={[{ label: "Edit details", onSelect: () => setOpen("details") }, { label: "Delete knowledge base", danger: true, onSelect: () => setOpen("delete") }]} />
      </header>
      <StatusLine text={status} />

      <section className="card" aria-labelledby="capacity-heading">
        <h2 id="capacity-heading">Capacity</h2>
        <p>{capacityParts.join(" · ")}</p>
        <CapacityMeter tokens={base.tokenCount} label="Capacity used" />
        <p className={base.tokenCount > 48_000 ? "capacity-line capacity-line--over" : "capacity-line"}>{capacityLine(base.tokenCount)}</p>
      </section>

      <section className="card" aria-labelledby="documents-heading">
        <h2 id="documents-heading">
          Documents <span className="chip">{`${base.documentCount} of ${MAX_DOCUMENTS}`}</span>
        </h2>
        <button
          type="button"
          onClick={() => {
            uploads.open();
            setOpen("add");
          }}
        >
          Add content
        </button>
        {notice && <p className="upload-notice" role="status">{notice}</p>}
        {documents.length === 0 ? (
          <div className="empty">
            <h3>No documents yet</h3>
            <p>Add .md, .txt, .pdf, .docx or .pptx files, or paste text. Olvarn reads each one once, ahead of your calls.</p>
          </div>
        ) : (
          <div className="table-scroll">
            <table className="documents-table">
              <thead>
                <tr><th scope="col">Name</th><th scope="col">Status</th><th scope="col">Size</th><th scope="col">Tokens</th><th scope="col">Added</th><th scope="col"><span className="visually-hidden">Actions</span></th></tr>
              </thead>
              <tbody>
                {documents.map((d) => (
                  <tr key={d.id} data-document={d.id}>
                    <td>{d.name} <span className="document__kind">{[KIND_LABELS[d.kind], pagesText(d)].filter(Boolean).join(" · ")}</span></td>
                    <td>{STATUS_LABELS[d.status]}{d.status === "failed" && <span className="document__failure"> {INDEX_FAILURES[d.failure ?? "failed"]}</span>}</td>
                    <td>{sizeText(d.byteSize)}</td>
                    <td>{d.status === "ready" ? d.tokenCount.toLocaleString("en-US") : <>—<span className="visually-hidden">Not counted yet</span></>}</td>
                    <td>{shortDate(d.createdAt)}</td>
                    <td>
                      <div className="documents-table__actions">
                        <button type="button" aria-label={`View ${d.name}`} onClick={() => setOpen({ view: d })}>View</button>
                        {d.status === "failed" && d.retryable && (
                          <button type="button" aria-label={`Retry ${d.name}`} disabled={retrying !== null} onClick={() => void retry(d)}>Retry</button>
                        )}
                        <button type="button" aria-label={`Remove ${d.name}`} onClick={() => setOpen({ remove: d })}>Remove</button>
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>

      {open === "add" && (
        <AddContentDialog
          uploads={uploads}
          tokens={base.tokenCount}
          onClose={() => {
            uploads.close();
            setOpen(null);
          }}
        />
      )}
      {open === "details" && (
        <BaseDetailsDialog
          title="Edit details"
          submit="Save details"
          busySubmit="Saving…"
          initial={{ name: base.name, description: base.description }}
          onClose={() => setOpen(null)}
          onSubmit={async (details) => {
            const changed: { name?: string; description?: string } = {};
            if (details.name.trim() !== base.name) changed.name = details.name;
            if (details.description.trim() !== base.description) changed.description = details.description;
            try {
              const next = Object.keys(changed).length > 0 ? await updateKnowledgeBase(id, changed) : base;
              change((p) => ({ ...p, base: next }));
              setOpen(null);
              setStatus("Details saved.");
              return null;
            } catch (error) {
              if (baseMissing(error)) setPage({ state: "missing" });
              return errorMessage(error);
            }
          }}
        />
      )}
      {open === "delete" && (
        <ConfirmDialog
          title="Delete this knowledge base?"
          body={`“${base.name}” and its ${plural(base.documentCount, "document", "documents")} will be removed, and agents that use it lose it from their next answer. This can't be undone.`}
          action="Delete"
          busyAction="Deleting…"
          onClose={() => setOpen(null)}
          onConfirm={async () => {
            try {
              await deleteKnowledgeBase(id);
            } catch (error) {
              if (!(error instanceof ApiError && error.status === 404)) return errorMessage(error);
            }
            navigate("/knowledge-base", { state: { notice: `${base.name} was deleted.` } });
            return null;
          }}
        />
      )}
      {open !== null && typeof open === "object" && "remove" in open && (
        <ConfirmDialog
          title="Remove this document?"
          body={`“${open.remove.name}” will be removed from this knowledge base. Agents that use it stop drawing on it from their next answer. This can't be undone.`}
          action="Remove"
          busyAction="Removing…"
          onClose={() => setOpen(null)}
          onConfirm={async () => {
            const doc = open.remove;
            try {
              await deleteDocument(id, doc.id);
            } catch (error) {
              if (!documentMissing(error)) return errorMessage(error);
            }
            dropDocument(doc);
            setOpen(null);
            setStatus(`${doc.name} was removed.`);
            return null;
          }}
        />
      )}
      {open !== null && typeof open === "object" && "view" in open && <DocumentViewer baseId={id} doc={open.view} onClose={() => setOpen(null)} />}
    </main>
  );
}

/** The selection summary of the add dialog's footer. */
export function selectionSummary(rows: readonly UploadRow[]): string {
  const files = (n: number) => `${n} ${n === 1 ? "file" : "files"}`;
  const selected = rows.filter((r) => r.stage === "selected").length;
  const started = rows.filter((r) => r.stage !== "selected" && r.stage !== "refused");
  if (selected > 0 || started.length === 0) return `${files(selected)} selected`;
  const going = started.filter((r) => r.stage === "queued" || r.stage === "uploading" || r.stage === "processing").length;
  if (going > 0) return `Adding ${files(going)}. They keep going if you close this.`;
  const ready = started.filter((r) => r.stage === "ready").length;
  const failed = started.filter((r) => r.stage === "failed").length;
  return `${files(ready)} added${failed > 0 ? `, ${failed} failed` : ""}.`;
}

export function AddContentDialog({ uploads, tokens, onClose }: { uploads: Uploads; tokens: number; onClose: () => void }) {
  const [source, setSource] = useState<"files" | "note">("files");
  const [dragDepth, setDragDepth] = useState(0);
  const [noteName, setNoteName] = useState("");
  const [noteText, setNoteText] = useState("");
  const [problems, setProblems] = useState<{ name?: string; text?: string }>({});
  const chooser = useRef<HTMLInputElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
  const selected = uploads.rows.some((r) => r.stage === "selected");

  const submitNote = (e: FormEvent) => {
    e.preventDefault();
    const found = validateNote({ name: noteName, text: noteText });
    setProblems(found);
    if (found.name || found.text) return;
    uploads.addNote(noteName, noteText);
    setNoteName("");
    setNoteText("");
    nameField.current?.focus();
  };

  return (
    <Dialog title="Add content" onClose={onClose} className="dialog--wide add-content">
      <p>Add files or text to this knowledge base</p>
      <fieldset className="source-choice">
        <legend>Source</legend>
        <label><input type="radio" name="source" checked={source === "files"} onChange={() => setSource("files")} /> Upload files</label>
        <label><input type="radio" name="source" checked={source === "note"} onChange={() => setSource("note")} /> Paste text</label>
        <label><input type="radio" name="source" disabled /> From GitHub (coming soon)</label>
        <label><input type="radio" name="source" disabled /> From a web link (coming soon)</label>
      </fieldset>
      <form onSubmit={source === "note" ? submitNote : (e) => { e.preventDefault(); uploads.start(); }}>
        {source === "files" ? (
          <div
            role="group"
            aria-label="Drop files"
            className={dragDepth > 0 ? "drop-area drop-area--over" : "drop-area"}
            onDragEnter={(e) => hasFiles(e) && (e.preventDefault(), setDragDepth((d) => d + 1))}
            onDragLeave={(e) => hasFiles(e) && setDragDepth((d) => Math.max(0, d - 1))}
            onDragOver={(e) => hasFiles(e) && e.preventDefault()}
            onDrop={(e) => {
              if (!hasFiles(e)) return;
              e.preventDefault();
              setDragDepth(0);
              uploads.addFiles(Array.from(e.dataTransfer.files));
            }}
          >
            <p>Drop files here, or choose files</p>
            <p className="field__help">{ACCEPTED_TEXT}</p>
            <button type="button" onClick={() => chooser.current?.click()}>Choose files</button>
            <input
              ref={chooser}
              type="file"
              multiple
              accept={ACCEPT}
              hidden
              data-testid="file-chooser"
              onChange={(e) => {
                uploads.addFiles(Array.from(e.target.files ?? []));
                e.target.value = "";
              }}
            />
          </div>
        ) : (
          <>
            <label className="field">
              Note name
              <input ref={nameField} name="note-name" value={noteName} placeholder="Refund policy" onChange={(e) => setNoteName(e.target.value)} aria-invalid={!!problems.name} />
            </label>
            {problems.name && <p className="field__error">{problems.name}</p>}
            <label className="field">
              Text
              <textarea name="note-text" rows={8} value={noteText} placeholder="Paste notes, a policy, an FAQ or anything else agents should know. Markdown is kept." onChange={(e) => setNoteText(e.target.value)} aria-invalid={!!problems.text} />
            </label>
            <p className={noteText.length > MAX_NOTE_TEXT ? "counter counter--over" : "counter"}>{`${noteText.length.toLocaleString("en-US")} / 200,000`}</p>
            {problems.text && <p className="field__error">{problems.text}</p>}
          </>
        )}
        {uploads.rows.length > 0 && (
          <ul aria-label="Selected files" className="upload-rows">
            {uploads.rows.map((r) => (
              <li key={r.key} data-stage={r.stage}>
                <span className="upload-row__name">{r.name}</span> <span>{sizeText(r.byteSize)}</span>
                {r.message && <span className="upload-row__message"> {r.message}</span>}
                {(r.stage === "queued" || r.stage === "uploading" || r.stage === "processing") && <progress aria-label={`${r.name} progress`} />}
                {r.stage === "selected" || r.stage === "refused" ? (
                  <button type="button" className="icon-button" aria-label={`Remove ${r.name}`} onClick={() => uploads.remove(r.key)}>
                    <X className="icon" size={16} aria-hidden="true" focusable="false" />
                  </button>
                ) : (
                  <span className="upload-row__stage">{STAGE_LABELS[r.stage]}</span>
                )}
              </li>
            ))}
          </ul>
        )}
        <footer className="dialog__actions">
          <span className="selection-summary">{selectionSummary(uploads.rows)}</span>
          <CapacityMeter tokens={tokens} label="Capacity used" />
          <button type="button" onClick={onClose}>Cancel</button>
          {source === "files" ? <button type="submit" disabled={!selected}>Add files</button> : <button type="submit">Add note</button>}
        </footer>
      </form>
    </Dialog>
  );
}

export function DocumentViewer({ baseId, doc, onClose }: { baseId: string; doc: KnowledgeDocument; onClose: () => void }) {
  const [text, setText] = useState<{ state: "loading" } | { state: "failed"; message: string } | { state: "ready"; doc: DocumentText } | null>(doc.status === "ready" ? { state: "loading" } : null);
  const load = useCallback(() => {
    if (doc.status !== "ready") return;
    setText({ state: "loading" });
    getDocumentText(baseId, doc.id).then(
      (d) => setText({ state: "ready", doc: d }),
      (error: unknown) => setText({ state: "failed", message: errorMessage(error) }),
    );
  }, [baseId, doc]);
  useEffect(load, [load]);
  const title = doc.title?.trim() || doc.name;
  const facts = [KIND_LABELS[doc.kind], pagesText(doc), sizeText(doc.byteSize), doc.status === "ready" ? `${doc.tokenCount.toLocaleString("en-US")} ${doc.tokenCount === 1 ? "token" : "tokens"}` : null].filter(Boolean).join(" · ");
  const summary = text?.state === "ready" ? text.doc.summary ?? doc.summary : doc.summary;
  return (
    <Dialog title={title} onClose={onClose} className="dialog--wide document-viewer">
      <p className="document-viewer__facts">{(title !== doc.name ? `${doc.name} · ` : "") + facts}</p>
      {doc.status === "processing" && <p>Olvarn is still reading this file. Its text shows here once it's ready.</p>}
      {doc.status === "failed" && <p role="alert">{INDEX_FAILURES[doc.failure ?? "failed"]}</p>}
      {doc.status === "ready" && (
        <>
          {summary && (
            <>
              <h3>Summary</h3>
              <p>{summary}</p>
            </>
          )}
          {text?.state === "loading" && <p aria-busy="true">Loading the text…</p>}
          {text?.state === "failed" && <FailedState message={text.message} onRetry={load} />}
          {text?.state === "ready" && (
            <div className="document-viewer__text">
              {text.doc.truncated && <p>Showing the first 200,000 characters.</p>}
              {splitPages(text.doc.markdown).map((s, i) => (
                <section key={i}>
                  {s.page !== null && <h4>{`Page ${s.page}`}</h4>}
                  <pre>{s.text}</pre>
                </section>
              ))}
            </div>
          )}
        </>
      )}
      <div className="dialog__actions">
        <button type="button" onClick={onClose}>Close</button>
      </div>
    </Dialog>
  );
}

export default KnowledgeBaseRoute;
