// Answer cards ("vyrs") as the native card task pushes them, and the card status: payload
// checks, the bounded revision-ordered list with sticky dismissal, and the views derived from it.
//
// Usage:
//   const card = parseVyr(payload);            // null for anything malformed
//   if (card) list = vyrReducer(list, { type: "upsert", vyr: card });
//   const active = activeVyr(list);
//
// Everything here is pure; the overlay's hook keeps the list in React state.

import { isDetectionMode, type DetectionMode } from "../lib/agents";
import { isRecord, isUuidV4 } from "../lib/validators";

export type VyrMode = "auto" | "manual";
export type VyrState = "detecting" | "suggested" | "answering" | "done" | "error" | "cancelled" | "dismissed";
export type CancelReason = "stopped" | "replaced" | "superseded" | "skipped";
export type KnowledgeStatus = "ready" | "no-match" | "not-ready" | "unavailable" | "degraded";

export interface KnowledgeSource {
  sourceRef: string;
  knowledgeBaseId: string;
  documentId: string;
  name: string;
  indexRevision: number;
  chunkPosition: number | null;
}

export interface Knowledge {
  status: KnowledgeStatus;
  sources: KnowledgeSource[];
}

export interface Citation {
  sourceRef: string;
  quote: string;
  page: number | null;
  heading: string;
  source: KnowledgeSource;
}

export interface Vyr {
  vyrId: string;
  revision: number;
  mode: VyrMode;
  status: VyrState;
  question?: string;
  kind?: string;
  triggerTurnIds: string[];
  answer: string;
  questionEndMs: number;
  createdAtMs: number;
  emittedAtMs: number;
  error?: string;
  cancelReason?: CancelReason;
  knowledge?: Knowledge;
  citations?: Citation[];
}

/** How questions are answered: never, on asking, or by themselves (the agents' own setting). */
export type { DetectionMode };

export interface VyrLimit {
  answers: boolean;
  reason: string;
  message: string;
  resumesAtMs?: number;
}

export interface VyrStatus {
  state: "idle" | "ready" | "paused" | "unavailable";
  detectionMode: DetectionMode;
  auto: boolean;
  reason?: string;
  message?: string;
  resumesAtMs?: number;
  limit?: VyrLimit;
}

export const INITIAL_VYR_STATUS: VyrStatus = { state: "idle", detectionMode: "assist", auto: false };

/** Most cards kept; the oldest by creation time go first. */
export const MAX_VYRS = 50;

const MODES: readonly string[] = ["auto", "manual"];
const STATES: readonly string[] = ["detecting", "suggested", "answering", "done", "error", "cancelled", "dismissed"];
const CANCEL_REASONS: readonly string[] = ["stopped", "replaced", "superseded", "skipped"];
const KNOWLEDGE_STATES: readonly string[] = ["ready", "no-match", "not-ready", "unavailable", "degraded"];
const STATUS_STATES: readonly string[] = ["idle", "ready", "paused", "unavailable"];
const SOURCE_REF = /^S[1-9][0-9]{0,5}$/;
const MAX_SOURCES = 100;

function nonBlank(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}

function nonNegative(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;
}

function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

function parseSource(value: unknown): KnowledgeSource | null {
  if (!isRecord(value)) return null;
  const { sourceRef, knowledgeBaseId, documentId, name, indexRevision, chunkPosition } = value;
  if (typeof sourceRef !== "string" || !SOURCE_REF.test(sourceRef)) return null;
  if (!isUuidV4(knowledgeBaseId) || !isUuidV4(documentId)) return null;
  if (typeof name !== "string" || name.trim() === "" || codePoints(name) > 1024) return null;
  if (typeof indexRevision !== "number" || !Number.isSafeInteger(indexRevision) || indexRevision < 1) return null;
  if (chunkPosition !== null && (typeof chunkPosition !== "number" || !Number.isSafeInteger(chunkPosition) || chunkPosition < 0)) {
    return null;
  }
  return { sourceRef, knowledgeBaseId, documentId, name, indexRevision, chunkPosition };
}

/** The knowledge record of a card or chat answer; null when its status or list is unusable. */
export function parseKnowledge(value: unknown): Knowledge | null {
  if (!isRecord(value)) return null;
  if (typeof value.status !== "string" || !KNOWLEDGE_STATES.includes(value.status)) return null;
  if (!Array.isArray(value.sources) || value.sources.length > MAX_SOURCES) return null;
  const sources: KnowledgeSource[] = [];
  for (const raw of value.sources) {
    const source = parseSource(raw);
    if (source && !sources.some((s) => s.sourceRef === source.sourceRef)) sources.push(source);
  }
  return { status: value.status as KnowledgeStatus, sources };
}

/** The citations that name a source of `knowledge`; empty without knowledge or for a list too long. */
export function parseCitations(value: unknown, knowledge: Knowledge | null): Citation[] {
  if (!knowledge || !Array.isArray(value) || value.length > MAX_SOURCES) return [];
  const out: Citation[] = [];
  for (const raw of value) {
    if (!isRecord(raw)) continue;
    const { sourceRef, quote, heading, page } = raw;
    if (typeof quote !== "string" || quote.trim() === "" || codePoints(quote) > 1000) continue;
    if (typeof heading !== "string" || codePoints(heading) > 300) continue;
    if (page !== null && (typeof page !== "number" || !Number.isInteger(page) || page < 1 || page > 100_000)) continue;
    const source = knowledge.sources.find((s) => s.sourceRef === sourceRef);
    if (!source) continue;
    out.push({ sourceRef: source.sourceRef, quote, page: page as number | null, heading, source });
  }
  return out;
}

/** A card payload as kept by the store, or null when it is not a well-formed card. */
export function parseVyr(value: unknown): Vyr | null {
  if (!isRecord(value)) return null;
  const { vyrId, mode, status } = value;
  if (typeof vyrId !== "string" || vyrId === "") return null;
  if (typeof mode !== "string" || !MODES.includes(mode)) return null;
  if (typeof status !== "string" || !STATES.includes(status)) return null;
  const vyr: Vyr = {
    vyrId,
    revision: nonNegative(value.revision),
    mode: mode as VyrMode,
    status: status as VyrState,
    triggerTurnIds: Array.isArray(value.triggerTurnIds)
      ? value.triggerTurnIds.filter((id): id is string => typeof id === "string")
      : [],
    answer: typeof value.answer === "string" ? value.answer : "",
    questionEndMs: nonNegative(value.questionEndMs),
    createdAtMs: nonNegative(value.createdAtMs),
    emittedAtMs: nonNegative(value.emittedAtMs),
  };
  const question = nonBlank(value.question);
  if (question !== undefined) vyr.question = question.trim();
  const kind = nonBlank(value.kind);
  if (kind !== undefined) vyr.kind = kind;
  const error = nonBlank(value.error);
  if (error !== undefined) vyr.error = error;
  if (typeof value.cancelReason === "string" && CANCEL_REASONS.includes(value.cancelReason)) {
    vyr.cancelReason = value.cancelReason as CancelReason;
  }
  const knowledge = parseKnowledge(value.knowledge);
  if (knowledge) vyr.knowledge = knowledge;
  if ("citations" in value) vyr.citations = parseCitations(value.citations, knowledge);
  return vyr;
}

/** A card status payload, or null when its `state` is not one the overlay knows. */
export function parseVyrStatus(value: unknown): VyrStatus | null {
  if (!isRecord(value)) return null;
  if (typeof value.state !== "string" || !STATUS_STATES.includes(value.state)) return null;
  let detectionMode: DetectionMode = "assist";
  if (isDetectionMode(value.detectionMode)) {
    detectionMode = value.detectionMode;
  } else if (value.detectionMode === undefined && typeof value.auto === "boolean") {
    detectionMode = value.auto ? "auto" : "off";
  }
  const status: VyrStatus = {
    state: value.state as VyrStatus["state"],
    detectionMode,
    auto: detectionMode === "auto",
  };
  const reason = nonBlank(value.reason);
  if (reason !== undefined) status.reason = reason;
  const message = nonBlank(value.message);
  if (message !== undefined) status.message = message;
  if (typeof value.resumesAtMs === "number") status.resumesAtMs = value.resumesAtMs;
  const limit = value.limit;
  if (isRecord(limit) && typeof limit.answers === "boolean") {
    const limitReason = nonBlank(limit.reason);
    const limitMessage = nonBlank(limit.message);
    if (limitReason !== undefined && limitMessage !== undefined) {
      status.limit = { answers: limit.answers, reason: limitReason, message: limitMessage };
      if (typeof limit.resumesAtMs === "number") status.limit.resumesAtMs = limit.resumesAtMs;
    }
  }
  return status;
}

// ---- The card list -------------------------------------------------------------------------

export type VyrAction =
  | { type: "upsert"; vyr: Vyr }
  | { type: "hydrate"; vyrs: readonly Vyr[] }
  | { type: "clear" }
  | { type: "dismiss"; vyrId: string };

function findLastIndex(list: readonly Vyr[], vyrId: string): number {
  for (let i = list.length - 1; i >= 0; i -= 1) if (list[i]!.vyrId === vyrId) return i;
  return -1;
}

/** Adds a new card or applies a strictly newer revision; a dismissed card stays dismissed. */
export function upsertVyr(list: readonly Vyr[], vyr: Vyr): readonly Vyr[] {
  const at = findLastIndex(list, vyr.vyrId);
  if (at < 0) {
    // A stable sort keeps arrival order among equal creation times.
    const next = [...list, vyr].sort((a, b) => a.createdAtMs - b.createdAtMs);
    return next.length > MAX_VYRS ? next.slice(next.length - MAX_VYRS) : next;
  }
  const stored = list[at]!;
  if (vyr.revision <= stored.revision) return list;
  const next = [...list];
  next[at] = stored.status === "dismissed" ? { ...vyr, status: "dismissed" } : vyr;
  return next;
}

export function vyrReducer(list: readonly Vyr[], action: VyrAction): readonly Vyr[] {
  switch (action.type) {
    case "upsert":
      return upsertVyr(list, action.vyr);
    case "hydrate":
      return action.vyrs.reduce<readonly Vyr[]>(upsertVyr, list);
    case "clear":
      return list.length === 0 ? list : [];
    case "dismiss": {
      const at = findLastIndex(list, action.vyrId);
      if (at < 0 || list[at]!.status === "dismissed") return list;
      const next = [...list];
      next[at] = { ...list[at]!, status: "dismissed" };
      return next;
    }
  }
}

/**
 * For each manual card of the list, the card it answered again, as the native snapshot leaves it
 * to be judged: a card asked again is answered from the very turns it came from, so a manual card
 * answers the nearest earlier card with the same trigger turns (none without turns). The list is
 * in creation order, as the reducer keeps it.
 */
export function answeredAgain(list: readonly Vyr[]): Map<string, string> {
  const links = new Map<string, string>();
  const sameTurns = (a: Vyr, b: Vyr) =>
    a.triggerTurnIds.length === b.triggerTurnIds.length && a.triggerTurnIds.every((id, i) => id === b.triggerTurnIds[i]);
  list.forEach((card, at) => {
    if (card.mode !== "manual" || card.triggerTurnIds.length === 0) return;
    for (let i = at - 1; i >= 0; i -= 1) {
      if (sameTurns(list[i]!, card)) {
        links.set(card.vyrId, list[i]!.vyrId);
        return;
      }
    }
  });
  return links;
}

/** A detection that came to nothing: cancelled with neither question nor answer. */
export function isHiddenVyr(vyr: Vyr): boolean {
  return vyr.status === "cancelled" && vyr.answer === "" && vyr.question === undefined;
}

export function isVisibleVyr(vyr: Vyr): boolean {
  return !isHiddenVyr(vyr) && vyr.status !== "dismissed";
}

export function isInFlight(vyr: Vyr): boolean {
  return vyr.status === "detecting" || vyr.status === "answering";
}

/** The latest visible card in list order. */
export function activeVyr(list: readonly Vyr[]): Vyr | null {
  for (let i = list.length - 1; i >= 0; i -= 1) if (isVisibleVyr(list[i]!)) return list[i]!;
  return null;
}

/** Every card that is not hidden, newest first. */
export function displayVyrs(list: readonly Vyr[]): Vyr[] {
  return list.filter((v) => !isHiddenVyr(v)).reverse();
}

/** The transcript turns that asked a question of some shown card. */
export function questionTurnIds(list: readonly Vyr[]): Set<string> {
  const ids = new Set<string>();
  for (const v of list) if (v.question !== undefined && !isHiddenVyr(v)) for (const id of v.triggerTurnIds) ids.add(id);
  return ids;
}

// ---- Texts ---------------------------------------------------------------------------------

export const VYR_STATUS_LABELS: Readonly<Record<VyrState, string>> = {
  detecting: "Noticing…",
  suggested: "Ready to compose",
  answering: "Writing…",
  done: "Ready",
  error: "Couldn't get a vyr",
  cancelled: "Stopped",
  dismissed: "Dismissed",
};

/** What a card that ended without an answer shows in its place. */
export const NO_ANSWER_WRITTEN = "No answer was written.";

export const VYR_MODE_LABELS: Readonly<Record<VyrMode, string>> = { auto: "Detected", manual: "Requested" };

/** An answer without code fences, bold markers and inline-code backticks, for copying. */
export function plainAnswerText(answer: string): string {
  return answer
    .split("\n")
    .filter((line) => !line.trim().startsWith("```"))
    .join("\n")
    .replace(/\*\*(.+?)\*\*/g, "$1")
    .replace(/`([^`\n]+)`/g, "$1")
    .trim();
}

// ---- Render timings ------------------------------------------------------------------------

export type VyrRenderStage = "shown" | "firstAnswer" | "done";

export interface PendingVyrTiming {
  vyrId: string;
  stage: VyrRenderStage;
  ipcMs: number;
  arrivedAt: number;
}

/** Most cards whose recorded stages are remembered, and most queued or outgoing samples. */
export const TIMED_VYRS = 100;
export const MAX_TIMING_SAMPLES = 50;

/**
 * Queues the stages of `vyr` not yet recorded; `seen` maps card ids (oldest first) to their
 * recorded stages and is updated in place.
 */
export function queueVyrTimings(
  seen: Map<string, Set<VyrRenderStage>>,
  queue: PendingVyrTiming[],
  vyr: Vyr,
  arrivedAt: number,
  nowEpochMs: number,
): void {
  let stages = seen.get(vyr.vyrId);
  if (!stages) {
    stages = new Set();
    seen.set(vyr.vyrId, stages);
    while (seen.size > TIMED_VYRS) seen.delete(seen.keys().next().value as string);
  }
  const due: VyrRenderStage[] = ["shown"];
  if (vyr.answer !== "") due.push("firstAnswer");
  if (vyr.status === "done") due.push("done");
  for (const stage of due) {
    if (stages.has(stage) || queue.length >= MAX_TIMING_SAMPLES) continue;
    stages.add(stage);
    queue.push({ vyrId: vyr.vyrId, stage, ipcMs: Math.max(0, nowEpochMs - vyr.emittedAtMs), arrivedAt });
  }
}
