// The source behind an answer's citation: the chips an answer shows, the server request for the
// cited excerpt, the check of its reply and the quote's place in the excerpt.
//
// Usage:
//   for (const chip of sourceChips(exchange.citations)) ...
//   const excerpt = await fetchSourceExcerpt(chip.citation);   // throws ApiError with a sentence
//   const parts = highlightQuote(excerpt.text, excerpt.quote); // null: show the text plainly

import { ApiError, requestJson } from "../lib/api";
import { isRecord } from "../lib/validators";
import type { Citation } from "./vyrs";

export interface SourceExcerpt {
  name: string;
  kind: string;
  text: string;
  quote: string;
  page: number | null;
  heading: string;
}

export const SOURCE_RETRY_MESSAGE = "Could not open this source. Please retry.";

/** The sentence for a failed source request by its reply's status (null: no reply). */
export function sourceFailureText(status: number | null): string {
  if (status === 404) return "Source no longer available.";
  if (status === 409) return "Document changed. Ask again to view its current source.";
  if (status === 401 || status === 403) return "Your session expired. Sign in again.";
  return SOURCE_RETRY_MESSAGE;
}

function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

function textUpTo(value: unknown, max: number, nonBlank: boolean): value is string {
  return typeof value === "string" && codePoints(value) <= max && (!nonBlank || value.trim() !== "");
}

/** The `source` of a source reply's body, or null when any field is missing or out of bounds. */
export function parseSourceExcerpt(body: unknown): SourceExcerpt | null {
  if (!isRecord(body) || !isRecord(body.source)) return null;
  const { name, kind, text, quote, page, heading } = body.source;
  if (!textUpTo(name, 1024, true) || !textUpTo(kind, 40, false) || !textUpTo(text, 5600, false)) return null;
  if (!textUpTo(quote, 4000, true) || !textUpTo(heading, 300, false)) return null;
  if (page !== null && (typeof page !== "number" || !Number.isInteger(page) || page < 1 || page > 100_000)) return null;
  return { name, kind, text, quote, page, heading };
}

/** Asks the server for the excerpt a citation points at. */
export async function fetchSourceExcerpt(citation: Citation): Promise<SourceExcerpt> {
  const { knowledgeBaseId, documentId, indexRevision, chunkPosition } = citation.source;
  const body = await requestJson(
    "POST",
    `/knowledge-bases/${knowledgeBaseId}/documents/${documentId}/source`,
    { indexRevision, chunkPosition, quote: citation.quote, page: citation.page, heading: citation.heading },
    (status) => sourceFailureText(status),
  );
  const excerpt = parseSourceExcerpt(body);
  if (!excerpt) throw new ApiError(SOURCE_RETRY_MESSAGE);
  return excerpt;
}

/** The sentence for any failure of `fetchSourceExcerpt`. */
export function sourceErrorText(error: unknown): string {
  return error instanceof ApiError && error.status !== null ? sourceFailureText(error.status) : SOURCE_RETRY_MESSAGE;
}

/** "page {n}" and the heading, joined by " · " (either may be missing). */
export function sourceLocation(page: number | null, heading: string): string {
  return [page !== null ? `page ${page}` : "", heading.trim()].filter((p) => p !== "").join(" · ");
}

export interface SourceChip {
  key: string;
  label: string;
  accessibleName: string;
  citation: Citation;
}

/** One chip per distinct pair of source and quote, in citation order. */
export function sourceChips(citations: readonly Citation[] | undefined): SourceChip[] {
  const chips: SourceChip[] = [];
  for (const c of citations ?? []) {
    const key = JSON.stringify([c.source.knowledgeBaseId, c.source.documentId, c.quote]);
    if (chips.some((chip) => chip.key === key)) continue;
    const location = c.page !== null ? `page ${c.page}` : c.heading;
    chips.push({
      key,
      label: location ? `${c.source.name} · ${location}` : c.source.name,
      accessibleName: location ? `View source: ${c.source.name}, ${location}` : `View source: ${c.source.name}`,
      citation: c,
    });
  }
  return chips;
}

/**
 * The excerpt split around the quote: the quote's white space is collapsed and every run of white
 * space in it matches any run in the text. Null when the quote is not found.
 */
export function highlightQuote(text: string, quote: string): { before: string; match: string; after: string } | null {
  const words = quote.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return null;
  const pattern = new RegExp(words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("\\s+"), "u");
  const found = pattern.exec(text);
  if (!found) return null;
  return {
    before: text.slice(0, found.index),
    match: found[0],
    after: text.slice(found.index + found[0].length),
  };
}
