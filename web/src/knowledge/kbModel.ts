// Knowledge bases and their documents as the server keeps them: records, requests, checks and texts.
//
//   const bases = await listKnowledgeBases();
//   const problem = checkFile(file.name, file.size, freeSlots);    // null when it can be added
//   const doc = await uploadToBase(id, bytes, { fileName: file.name });

import { ApiError, UNEXPECTED, isCount, reasonTable, isLineText, isMultilineText, normaliseLineEndings, requestJson, uploadDocument } from "../lib/api";
import { isRecord, isUuidV4 } from "../lib/validators";

export interface KnowledgeBase {
  id: string;
  name: string;
  description: string;
  documentCount: number;
  readyCount: number;
  processingCount: number;
  failedCount: number;
  tokenCount: number;
  createdAt: string;
  updatedAt: string;
}

export type DocumentKind = "md" | "txt" | "pdf" | "docx" | "pptx" | "note";
export type DocumentStatus = "processing" | "ready" | "failed";
export type IndexFailure = "unsupported" | "no-text" | "too-large" | "corrupt" | "timeout" | "unavailable" | "failed";

export interface KnowledgeDocument {
  id: string;
  knowledgeBaseId: string;
  name: string;
  kind: DocumentKind;
  byteSize: number;
  tokenCount: number;
  chunkCount: number;
  pageCount: number | null;
  status: DocumentStatus;
  failure: IndexFailure | null;
  retryable: boolean;
  title: string | null;
  summary: string | null;
  createdAt: string;
  updatedAt: string;
  readyAt: string | null;
}

export interface DocumentText extends KnowledgeDocument {
  markdown: string;
  truncated: boolean;
}

export const MAX_DOCUMENTS = 100;
export const MAX_FILE_BYTES = 26_214_400;
export const MAX_NAME_ENCODED = 1024;
export const MAX_NOTE_TEXT = 200_000;
export const MAX_UPLOADS = 3;
export const CAPACITY_TOKENS = 48_000;
export const ACCEPT = ".md,.markdown,.txt,.pdf,.docx,.pptx";
export const ACCEPTED_TEXT = ".md, .txt, .pdf, .docx or .pptx files, up to 25 MB each";

export const KIND_LABELS: Record<DocumentKind, string> = { md: "Markdown", txt: "Text", pdf: "PDF", docx: "Word", pptx: "PowerPoint", note: "Note" };
export const STATUS_LABELS: Record<DocumentStatus, string> = { processing: "Processing", ready: "Ready", failed: "Failed" };

export const INDEX_FAILURES: Record<IndexFailure, string> = {
  unsupported: "This file type isn't supported.",
  "no-text": "This file has no text Olvarn can read. A scanned PDF needs text recognition first.",
  "too-large": "This document doesn't fit in the space left in this knowledge base.",
  corrupt: "This file couldn't be read. Check that it opens, then add it again.",
  timeout: "Reading this file took too long. Try a smaller file.",
  unavailable: "Olvarn couldn't index this file just now. Retry in a moment.",
  failed: "Something went wrong while indexing. Retry.",
};

const KINDS: readonly DocumentKind[] = ["md", "txt", "pdf", "docx", "pptx", "note"];

export function parseKnowledgeBase(value: unknown): KnowledgeBase | null {
  if (!isRecord(value) || !isUuidV4(value.id) || typeof value.name !== "string" || value.name.trim() === "") return null;
  const counts = ["documentCount", "readyCount", "processingCount", "failedCount", "tokenCount"] as const;
  if (!counts.every((c) => isCount(value[c]))) return null;
  if (typeof value.createdAt !== "string" || typeof value.updatedAt !== "string") return null;
  return {
    id: value.id,
    name: value.name,
    description: typeof value.description === "string" ? value.description : "",
    documentCount: value.documentCount as number,
    readyCount: value.readyCount as number,
    processingCount: value.processingCount as number,
    failedCount: value.failedCount as number,
    tokenCount: value.tokenCount as number,
    createdAt: value.createdAt,
    updatedAt: value.updatedAt,
  };
}

export function parseDocument(value: unknown): KnowledgeDocument | null {
  if (!isRecord(value) || !isUuidV4(value.id) || !isUuidV4(value.knowledgeBaseId)) return null;
  if (typeof value.name !== "string" || value.name.trim() === "") return null;
  if (!KINDS.includes(value.kind as DocumentKind)) return null;
  if (!isCount(value.byteSize) || !isCount(value.tokenCount) || !isCount(value.chunkCount)) return null;
  if (value.pageCount !== null && value.pageCount !== undefined && !isCount(value.pageCount)) return null;
  if (value.status !== "processing" && value.status !== "ready" && value.status !== "failed") return null;
  if (typeof value.createdAt !== "string" || typeof value.updatedAt !== "string") return null;
  const failed = value.status === "failed";
  const failure: IndexFailure | null = failed
    ? Object.hasOwn(INDEX_FAILURES, value.failure as string) ? (value.failure as IndexFailure) : "failed"
    : null;
  return {
    id: value.id,
    knowledgeBaseId: value.knowledgeBaseId,
    name: value.name,
    kind: value.kind as DocumentKind,
    byteSize: value.byteSize,
    tokenCount: value.tokenCount,
    chunkCount: value.chunkCount,
    pageCount: (value.pageCount as number | null | undefined) ?? null,
    status: value.status,
    failure,
    retryable: failed && value.retryable === true,
    title: typeof value.title === "string" ? value.title : null,
    summary: typeof value.summary === "string" ? value.summary : null,
    createdAt: value.createdAt,
    updatedAt: value.updatedAt,
    readyAt: typeof value.readyAt === "string" ? value.readyAt : null,
  };
}

// ---- Requests ------------------------------------------------------------------------------------

export const knowledgeMessage = reasonTable({
  "400 empty": "This file is empty.",
  "400 bad-name": "This file's name can't be used. Rename it and add it again.",
  "404 knowledge-base-not-found": "That knowledge base no longer exists.",
  "404 document-not-found": "That document no longer exists.",
  "409 documents-full": "This knowledge base is full. It holds up to 100 documents.",
  "409 not-retryable": "This file is no longer kept. Remove it and add it again.",
  "415 unsupported": "That file type isn't supported. Add .md, .txt, .pdf, .docx or .pptx files.",
  "415 mismatch": "This file's contents don't match its type. Check that it opens, then add it again.",
  "503 indexing-unavailable": "Olvarn can't index files right now. Try again later.",
  "400": "Something here isn't valid. Check it and retry.",
  "401": "Sign in again to continue.",
  "404": "That knowledge base no longer exists.",
  "413": "This file is too large. Files can be up to 25 MB.",
  "429": "Too many changes at once. Wait a moment and retry.",
});

function oneBase(reply: unknown): KnowledgeBase {
  const base = isRecord(reply) ? parseKnowledgeBase(reply.knowledgeBase) : null;
  if (!base) throw new ApiError(UNEXPECTED);
  return base;
}

function oneDocument(reply: unknown): KnowledgeDocument {
  const doc = isRecord(reply) ? parseDocument(reply.document) : null;
  if (!doc) throw new ApiError(UNEXPECTED);
  return doc;
}

const documentsOf = (list: unknown) =>
  (Array.isArray(list) ? list : []).map(parseDocument).filter((d): d is KnowledgeDocument => d !== null);

export async function listKnowledgeBases(): Promise<KnowledgeBase[]> {
  const reply = await requestJson("GET", "/knowledge-bases", undefined, knowledgeMessage);
  if (!isRecord(reply) || !Array.isArray(reply.knowledgeBases)) throw new ApiError(UNEXPECTED);
  return reply.knowledgeBases.map(parseKnowledgeBase).filter((b): b is KnowledgeBase => b !== null);
}

const cleanDetails = (d: { name?: string; description?: string }) => {
  const out: { name?: string; description?: string } = {};
  if (d.name !== undefined) out.name = normaliseLineEndings(d.name).trim();
  if (d.description !== undefined) out.description = normaliseLineEndings(d.description).trim();
  return out;
};

export async function createKnowledgeBase(details: { name: string; description: string }): Promise<KnowledgeBase> {
  return oneBase(await requestJson("POST", "/knowledge-bases", cleanDetails(details), knowledgeMessage));
}

export async function getKnowledgeBase(id: string): Promise<{ base: KnowledgeBase; documents: KnowledgeDocument[] }> {
  const reply = await requestJson("GET", `/knowledge-bases/${id}`, undefined, knowledgeMessage);
  const base = oneBase(reply);
  return { base, documents: documentsOf((reply as Record<string, unknown>).documents) };
}

export async function updateKnowledgeBase(id: string, changes: { name?: string; description?: string }): Promise<KnowledgeBase> {
  return oneBase(await requestJson("PATCH", `/knowledge-bases/${id}`, cleanDetails(changes), knowledgeMessage));
}

export async function deleteKnowledgeBase(id: string): Promise<void> {
  await requestJson("DELETE", `/knowledge-bases/${id}`, undefined, knowledgeMessage);
}

export async function uploadToBase(id: string, bytes: Uint8Array, file: { fileName: string; kind?: "note" }): Promise<KnowledgeDocument> {
  return oneDocument(await uploadDocument(id, bytes, file, knowledgeMessage));
}

export async function getDocumentText(id: string, documentId: string): Promise<DocumentText> {
  const reply = await requestJson("GET", `/knowledge-bases/${id}/documents/${documentId}`, undefined, knowledgeMessage);
  const doc = oneDocument(reply);
  const d = (reply as Record<string, unknown>).document as Record<string, unknown>;
  if (typeof d.markdown !== "string") throw new ApiError(UNEXPECTED);
  return { ...doc, markdown: d.markdown, truncated: d.truncated === true };
}

export async function deleteDocument(id: string, documentId: string): Promise<void> {
  await requestJson("DELETE", `/knowledge-bases/${id}/documents/${documentId}`, undefined, knowledgeMessage);
}

export async function retryDocument(id: string, documentId: string): Promise<KnowledgeDocument> {
  return oneDocument(await requestJson("POST", `/knowledge-bases/${id}/documents/${documentId}/retry`, {}, knowledgeMessage));
}

// ---- Checks --------------------------------------------------------------------------------------

export function validateBase(d: { name: string; description: string }): { name?: string; description?: string } {
  const out: { name?: string; description?: string } = {};
  const name = normaliseLineEndings(d.name).trim();
  if (name === "") out.name = "Give the knowledge base a name.";
  else if (name.length > 60) out.name = "Keep the name to 60 characters or fewer.";
  else if (!isLineText(name)) out.name = "Remove line breaks and special characters from the name.";
  const description = normaliseLineEndings(d.description).trim();
  if (description.length > 280) out.description = "Keep the description to 280 characters or fewer.";
  else if (!isMultilineText(description)) out.description = "Remove special characters from the description.";
  return out;
}

/** A usable file or note name: 1 to 120 characters trimmed, no control characters, short enough encoded. */
export function nameUsable(name: string): boolean {
  const t = name.trim();
  return t.length >= 1 && t.length <= 120 && isLineText(t) && encodeURIComponent(t).length <= MAX_NAME_ENCODED;
}

export function validateNote(d: { name: string; text: string }): { name?: string; text?: string } {
  const out: { name?: string; text?: string } = {};
  const name = d.name.trim();
  if (name === "") out.name = "Give the note a name.";
  else if (name.length > 120) out.name = "Keep the name to 120 characters or fewer.";
  else if (!isLineText(name)) out.name = "Remove line breaks and special characters from the name.";
  else if (encodeURIComponent(name).length > MAX_NAME_ENCODED) out.name = "Shorten the name.";
  if (d.text.trim() === "") out.text = "Paste or type the text to add.";
  else if (d.text.length > MAX_NOTE_TEXT) out.text = "Keep the text to 200,000 characters or fewer.";
  return out;
}

const EXTENSIONS: Record<string, DocumentKind> = { md: "md", markdown: "md", txt: "txt", pdf: "pdf", docx: "docx", pptx: "pptx" };

export function fileKind(name: string): DocumentKind | null {
  const dot = name.lastIndexOf(".");
  const ext = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  return EXTENSIONS[ext] ?? null;
}

/** The first problem with a chosen file, or null; `freeSlots` is how many documents still fit. */
export function checkFile(name: string, size: number, freeSlots: number): string | null {
  const dot = name.lastIndexOf(".");
  const ext = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  if (ext === "doc") return "Save it as .docx and add it again.";
  if (ext === "ppt") return "Save it as .pptx and add it again.";
  if (!Object.hasOwn(EXTENSIONS, ext)) return "That file type isn't supported. Add .md, .txt, .pdf, .docx or .pptx files.";
  if (size === 0) return "This file is empty.";
  if (size > MAX_FILE_BYTES) return "This file is too large. Files can be up to 25 MB.";
  if (!nameUsable(name)) return "This file's name can't be used. Rename it and add it again.";
  if (freeSlots <= 0) return "This knowledge base is full. It holds up to 100 documents.";
  return null;
}

// ---- Texts ---------------------------------------------------------------------------------------

const thousands = (n: number) => n.toLocaleString("en-US");

export function capacityShort(tokens: number): string {
  if (tokens > CAPACITY_TOKENS) return "Over capacity. Agents will get the most relevant parts.";
  const pct = tokens === 0 ? 0 : Math.max(1, Math.round((tokens / CAPACITY_TOKENS) * 100));
  return `${pct}% of capacity used`;
}

export function capacityLine(tokens: number): string {
  return tokens > CAPACITY_TOKENS
    ? `${thousands(tokens)} tokens, over the 48,000 budget. Agents get the most relevant parts.`
    : `${thousands(tokens)} of 48,000 tokens. Agents get all of it whole.`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const kb = bytes / 1024;
  const unit = (v: number, u: string) => `${v < 10 ? (Math.round(v * 10) / 10).toFixed(1) : Math.round(v)} ${u}`;
  if (kb < 1024) return unit(kb, "KB");
  return unit(kb / 1024, "MB");
}

const PAGE_MARK = /^<!-- page: ([0-9]{1,6}) -->$/;

/** Sections split at page markers; empty sections before the first marker are dropped. */
export function splitPages(markdown: string): { page: number | null; text: string }[] {
  const sections: { page: number | null; lines: string[] }[] = [{ page: null, lines: [] }];
  for (const line of markdown.replace(/\r\n?/g, "\n").split("\n")) {
    const m = PAGE_MARK.exec(line.trim());
    if (m) sections.push({ page: Number(m[1]), lines: [] });
    else sections[sections.length - 1]!.lines.push(line);
  }
  const trimBlank = (lines: string[]) => {
    let a = 0;
    let b = lines.length;
    while (a < b && lines[a]!.trim() === "") a++;
    while (b > a && lines[b - 1]!.trim() === "") b--;
    return lines.slice(a, b).join("\n");
  };
  return sections
    .map((s) => ({ page: s.page, text: trimBlank(s.lines) }))
    .filter((s, i) => !(i === 0 && s.page === null && s.text === ""));
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
