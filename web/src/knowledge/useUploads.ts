// The upload rows of one knowledge base: chosen files and pasted notes, sent three at a time.
//
//   const uploads = useUploads({ knowledgeBaseId, documentCount, documents, onDocument });
//   uploads.addFiles(fileList);  uploads.start();      // rows keep going while the dialog is closed

import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, errorMessage } from "../lib/api";
import { registerPendingWork } from "../lib/pendingWork";
import { INDEX_FAILURES, MAX_DOCUMENTS, MAX_UPLOADS, checkFile, fileKind, uploadToBase, type DocumentKind, type KnowledgeDocument } from "./kbModel";

export type UploadStage = "selected" | "refused" | "queued" | "uploading" | "processing" | "ready" | "failed";

export interface UploadRow {
  key: string;
  name: string;
  byteSize: number;
  kind: DocumentKind | null;
  stage: UploadStage;
  message: string | null;
  documentId: string | null;
}

export const STAGE_LABELS: Partial<Record<UploadStage, string>> = { queued: "Waiting", uploading: "Uploading", processing: "Processing", ready: "Ready", failed: "Failed" };
export const UPLOADS_RUNNING = "Files are still uploading. Try again when they finish.";
const UNREADABLE = "This file couldn't be read. Check that it opens, then add it again.";

type Source = { file: Blob } | { bytes: Uint8Array; note: true };

let counter = 0;

/** How many more files may be selected: 100 minus the documents and the rows selected, waiting or uploading. */
export function freeSlots(documentCount: number, rows: readonly UploadRow[]): number {
  const held = rows.filter((r) => r.stage === "selected" || r.stage === "queued" || r.stage === "uploading").length;
  return MAX_DOCUMENTS - documentCount - held;
}

/** Rows for chosen files: refused with the first problem, else selected while slots remain. */
export function rowsForFiles(files: readonly { name: string; size: number }[], free: number): UploadRow[] {
  let left = free;
  return files.map((f) => {
    const problem = checkFile(f.name, f.size, left);
    if (problem === null) left--;
    return {
      key: `upload-${++counter}`,
      name: f.name,
      byteSize: f.size,
      kind: fileKind(f.name),
      stage: problem === null ? "selected" : "refused",
      message: problem,
      documentId: null,
    };
  });
}

/** A row following the document the server made for it. */
export function followDocument(row: UploadRow, doc: KnowledgeDocument): UploadRow {
  return { ...row, stage: doc.status, message: doc.status === "failed" ? INDEX_FAILURES[doc.failure ?? "failed"] : null, documentId: doc.id };
}

export interface UploadsOptions {
  knowledgeBaseId: string;
  documentCount: number;
  documents: readonly KnowledgeDocument[];
  onDocument: (doc: KnowledgeDocument) => void;
  /** The request, replaceable in tests. */
  upload?: typeof uploadToBase;
}

export function useUploads({ knowledgeBaseId, documentCount, documents, onDocument, upload = uploadToBase }: UploadsOptions) {
  const [rows, setRows] = useState<UploadRow[]>([]);
  const rowsRef = useRef<UploadRow[]>([]);
  const sources = useRef(new Map<string, Source>());
  const running = useRef(0);
  const onDocumentRef = useRef(onDocument);
  onDocumentRef.current = onDocument;

  const commit = useCallback((fn: (rows: UploadRow[]) => UploadRow[]) => {
    rowsRef.current = fn(rowsRef.current);
    setRows(rowsRef.current);
  }, []);
  const patch = useCallback((key: string, change: Partial<UploadRow> | ((r: UploadRow) => UploadRow)) => {
    commit((rs) => rs.map((r) => (r.key !== key ? r : typeof change === "function" ? change(r) : { ...r, ...change })));
  }, [commit]);

  const pump = useCallback(() => {
    while (running.current < MAX_UPLOADS) {
      const next = rowsRef.current.find((r) => r.stage === "queued");
      if (!next) return;
      running.current++;
      patch(next.key, { stage: "uploading", message: null });
      const source = sources.current.get(next.key);
      void (async () => {
        try {
          if (!source) throw new Error(UNREADABLE);
          const bytes = "file" in source ? new Uint8Array(await source.file.arrayBuffer()) : source.bytes;
          const doc = await upload(knowledgeBaseId, bytes, "note" in source ? { fileName: next.name, kind: "note" } : { fileName: next.name });
          patch(next.key, (r) => followDocument(r, doc));
          onDocumentRef.current(doc);
        } catch (error) {
          patch(next.key, { stage: "failed", message: error instanceof ApiError ? errorMessage(error) : UNREADABLE });
        } finally {
          sources.current.delete(next.key);
          running.current--;
          pump();
        }
      })();
    }
  }, [knowledgeBaseId, patch, upload]);

  // The update installation and quitting wait while anything is uploading.
  useEffect(
    () => registerPendingWork(() => !rowsRef.current.some((r) => r.stage === "queued" || r.stage === "uploading"), UPLOADS_RUNNING),
    [],
  );

  // Fetched document lists move the rows that have a document and are not uploading.
  useEffect(() => {
    const byId = new Map(documents.map((d) => [d.id, d]));
    if (!rowsRef.current.some((r) => r.documentId !== null && r.stage !== "uploading" && byId.has(r.documentId))) return;
    commit((rs) => rs.map((r) => {
      const doc = r.documentId !== null && r.stage !== "uploading" ? byId.get(r.documentId) : undefined;
      return doc ? followDocument(r, doc) : r;
    }));
  }, [documents, commit]);

  const addFiles = (files: readonly File[]) => {
    const added = rowsForFiles(files, freeSlots(documentCount, rowsRef.current));
    added.forEach((row, i) => {
      if (row.stage === "selected") sources.current.set(row.key, { file: files[i]! });
    });
    commit((rs) => [...rs, ...added]);
  };

  const addNote = (name: string, text: string) => {
    const bytes = new TextEncoder().encode(text.replace(/\r\n?/g, "\n"));
    const row: UploadRow = { key: `upload-${++counter}`, name: name.trim(), byteSize: bytes.length, kind: "note", stage: "queued", message: null, documentId: null };
    sources.current.set(row.key, { bytes, note: true });
    commit((rs) => [...rs, row]);
    pump();
  };

  const start = () => {
    commit((rs) => rs.map((r) => (r.stage === "selected" ? { ...r, stage: "queued" } : r)));
    pump();
  };

  const remove = (key: string) => {
    sources.current.delete(key);
    commit((rs) => rs.filter((r) => r.key !== key || (r.stage !== "selected" && r.stage !== "refused")));
  };

  /** Opening the dialog drops finished rows. */
  const open = () => commit((rs) => rs.filter((r) => r.stage !== "ready" && r.stage !== "failed"));
  /** Closing it forgets rows never started and keeps the others. */
  const close = () => {
    for (const r of rowsRef.current) if (r.stage === "selected" || r.stage === "refused") sources.current.delete(r.key);
    commit((rs) => rs.filter((r) => r.stage !== "selected" && r.stage !== "refused"));
  };

  return { rows, addFiles, addNote, remove, start, open, close };
}

export type Uploads = ReturnType<typeof useUploads>;
