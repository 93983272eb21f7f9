// Saved meetings as the server keeps them: the records, the requests, and the texts the pages show.
//
//   const { meetings, total, unreadable } = await listMeetings();
//   const meeting = await getMeeting(id);              // an ApiError with a sentence on failure
//   meetingTitle(meeting);  statusText(meeting);  transcriptRuns(meeting.turns, labels);

import { ApiError, UNEXPECTED, isCount, reasonTable, isLineText, isMultilineText, normaliseLineEndings, requestJson, type MessageFor } from "../lib/api";
import { dateText, timeText } from "../lib/dates";
import { isRecord, isUuidV4 } from "../lib/validators";
import { parseSpeakerGroups, parseSpeakerNames, isSpeakerKey, normaliseGroups } from "./speakers";

export type NotesStatus = "pending" | "queued" | "writing" | "ready" | "failed" | "empty";
export type NotesFailure = "unavailable" | "timeout" | "provider" | "invalid-output" | "failed";

export interface MeetingSummary {
  id: string;
  title: string | null;
  notesTitle: string | null;
  status: "live" | "ended";
  notesStatus: NotesStatus;
  agentId: string | null;
  agentName: string | null;
  startedAt: string;
  endedAt: string | null;
  turnCount: number;
  vyrCount: number;
  messageCount: number;
  namedSpeakers: number;
  notesRewrites: number;
}

export interface Topic {
  title: string;
  startMs: number | null;
  points: string[];
}

export interface ActionItem {
  owner: string;
  task: string;
  due: string;
}

export interface MeetingNotes {
  status: NotesStatus;
  failure: NotesFailure | null;
  overview: string | null;
  topics: Topic[];
  actionItems: ActionItem[];
  truncated: boolean;
  writtenAt: string | null;
  instructions: string | null;
}

export interface Turn {
  turnId: string;
  speaker: "you" | "them";
  text: string;
  startMs: number;
  endMs: number;
  voice: number | null;
  person: number | null;
}

export interface Similarity {
  persons: number[];
  scores: number[][];
}

export interface MeetingVyr {
  vyrId: string;
  status: "done" | "suggested" | "stopped" | "error";
  mode: "auto" | "manual";
  kind: string | null;
  question: string | null;
  answer: string;
  triggerTurnIds: string[];
  questionEndMs: number | null;
  createdAt: string;
}

export interface MeetingMessage {
  exchangeId: string;
  conversationId: string;
  question: string;
  quotes: { speaker: "you" | "them" | null; text: string }[];
  screenshotCount: number;
  answer: string;
  status: "done" | "stopped";
  askedAt: string;
}

export interface MeetingDetail extends MeetingSummary {
  agentExists: boolean;
  notes: MeetingNotes;
  speakerNames: Record<string, string>;
  speakerGroups: Record<string, string>;
  speakerSimilarity: Similarity | null;
  turns: Turn[];
  vyrs: MeetingVyr[];
  messages: MeetingMessage[];
}

export const MAX_REWRITES = 5;
export const MAX_TITLE = 120;
export const MAX_INSTRUCTIONS = 1000;

// ---- Record checks -------------------------------------------------------------------------------

const NOTES_STATUSES: readonly NotesStatus[] = ["pending", "queued", "writing", "ready", "failed", "empty"];
const FAILURES: readonly NotesFailure[] = ["unavailable", "timeout", "provider", "invalid-output", "failed"];

const isDateText = (v: unknown): v is string => typeof v === "string" && Number.isFinite(Date.parse(v));
const textOrNull = (v: unknown): string | null | undefined => (v === null ? null : typeof v === "string" ? v : undefined);
const isPersonNumber = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 99;
const countOrZero = (v: unknown): number => (isCount(v) ? v : 0);

/** A list item or the core of a detail; null when a field breaks its rule. */
export function parseMeetingSummary(value: unknown): MeetingSummary | null {
  if (!isRecord(value) || !isUuidV4(value.id)) return null;
  const title = textOrNull(value.title);
  const notesTitle = textOrNull(value.notesTitle);
  const agentId = textOrNull(value.agentId);
  const agentName = textOrNull(value.agentName);
  if (title === undefined || notesTitle === undefined || agentId === undefined || agentName === undefined) return null;
  if (value.status !== "live" && value.status !== "ended") return null;
  if (!NOTES_STATUSES.includes(value.notesStatus as NotesStatus)) return null;
  if (!isDateText(value.startedAt)) return null;
  if (value.endedAt !== null && !isDateText(value.endedAt)) return null;
  if (!isCount(value.turnCount) || !isCount(value.vyrCount) || !isCount(value.messageCount)) return null;
  return {
    id: value.id,
    title,
    notesTitle,
    status: value.status,
    notesStatus: value.notesStatus as NotesStatus,
    agentId,
    agentName,
    startedAt: value.startedAt,
    endedAt: value.endedAt as string | null,
    turnCount: value.turnCount,
    vyrCount: value.vyrCount,
    messageCount: value.messageCount,
    namedSpeakers: countOrZero(value.namedSpeakers),
    notesRewrites: countOrZero(value.notesRewrites),
  };
}

function parseNotes(value: unknown): MeetingNotes | null {
  if (!isRecord(value) || !NOTES_STATUSES.includes(value.status as NotesStatus)) return null;
  const failure = value.failure === null || value.failure === undefined ? null : value.failure;
  if (failure !== null && !FAILURES.includes(failure as NotesFailure)) return null;
  const overview = textOrNull(value.overview ?? null);
  if (overview === undefined) return null;
  const topics = (Array.isArray(value.topics) ? value.topics : []).flatMap((t): Topic[] => {
    if (!isRecord(t) || typeof t.title !== "string") return [];
    const startMs = t.startMs === null || t.startMs === undefined ? null : isCount(t.startMs) ? t.startMs : undefined;
    if (startMs === undefined) return [];
    const points = (Array.isArray(t.points) ? t.points : []).filter((p): p is string => typeof p === "string");
    return [{ title: t.title, startMs, points }];
  });
  const actionItems = (Array.isArray(value.actionItems) ? value.actionItems : []).flatMap((a): ActionItem[] =>
    isRecord(a) && typeof a.owner === "string" && typeof a.task === "string" && typeof a.due === "string"
      ? [{ owner: a.owner, task: a.task, due: a.due }]
      : [],
  );
  const writtenAt = value.writtenAt === null || value.writtenAt === undefined ? null : isDateText(value.writtenAt) ? value.writtenAt : undefined;
  if (writtenAt === undefined) return null;
  const instructions = typeof value.instructions === "string" && value.instructions.trim() !== "" ? value.instructions : null;
  return {
    status: value.status as NotesStatus,
    failure: failure as NotesFailure | null,
    overview,
    topics,
    actionItems,
    truncated: value.truncated === true,
    writtenAt,
    instructions,
  };
}

/** The similarity matrix, or null when it is missing or breaks its shape. */
export function parseSimilarity(value: unknown): Similarity | null {
  if (!isRecord(value) || !Array.isArray(value.persons) || !Array.isArray(value.scores)) return null;
  const persons = value.persons;
  if (!persons.every(isPersonNumber) || new Set(persons).size !== persons.length) return null;
  const n = persons.length;
  const scores = value.scores;
  if (scores.length !== n) return null;
  for (const row of scores) {
    if (!Array.isArray(row) || row.length !== n) return null;
    if (!row.every((s) => typeof s === "number" && Number.isFinite(s) && s >= -1 && s <= 1)) return null;
  }
  return { persons: persons as number[], scores: scores as number[][] };
}

function parseTurn(value: unknown): Turn | null {
  if (!isRecord(value) || typeof value.turnId !== "string" || typeof value.text !== "string") return null;
  if (value.speaker !== "you" && value.speaker !== "them") return null;
  if (!isCount(value.startMs) || !isCount(value.endMs)) return null;
  const them = value.speaker === "them";
  return {
    turnId: value.turnId,
    speaker: value.speaker,
    text: value.text,
    startMs: value.startMs,
    endMs: value.endMs,
    voice: them && isPersonNumber(value.voice) ? value.voice : null,
    person: them && isPersonNumber(value.person) ? value.person : null,
  };
}

function parseVyr(value: unknown): MeetingVyr | null {
  if (!isRecord(value) || typeof value.vyrId !== "string" || typeof value.answer !== "string") return null;
  if (!["done", "suggested", "stopped", "error"].includes(value.status as string)) return null;
  if (value.mode !== "auto" && value.mode !== "manual") return null;
  const kind = textOrNull(value.kind ?? null);
  const question = textOrNull(value.question ?? null);
  if (kind === undefined || question === undefined || !isDateText(value.createdAt)) return null;
  const triggers = Array.isArray(value.triggerTurnIds) ? value.triggerTurnIds.filter((t): t is string => typeof t === "string") : [];
  const questionEndMs = isCount(value.questionEndMs) ? value.questionEndMs : null;
  return {
    vyrId: value.vyrId,
    status: value.status as MeetingVyr["status"],
    mode: value.mode,
    kind,
    question,
    answer: value.answer,
    triggerTurnIds: triggers,
    questionEndMs,
    createdAt: value.createdAt,
  };
}

function parseMessage(value: unknown): MeetingMessage | null {
  if (!isRecord(value)) return null;
  const { exchangeId, conversationId, question, answer } = value;
  if (typeof exchangeId !== "string" || typeof conversationId !== "string" || typeof question !== "string" || typeof answer !== "string") return null;
  if (value.status !== "done" && value.status !== "stopped") return null;
  if (!isDateText(value.askedAt)) return null;
  const quotes = (Array.isArray(value.quotes) ? value.quotes : []).flatMap((q): MeetingMessage["quotes"] =>
    isRecord(q) && typeof q.text === "string"
      ? [{ speaker: q.speaker === "you" || q.speaker === "them" ? q.speaker : null, text: q.text }]
      : [],
  );
  return {
    exchangeId,
    conversationId,
    question,
    quotes,
    screenshotCount: countOrZero(value.screenshotCount),
    answer,
    status: value.status,
    askedAt: value.askedAt,
  };
}

const keep = <T>(list: unknown, parse: (v: unknown) => T | null): T[] =>
  (Array.isArray(list) ? list : []).map(parse).filter((x): x is T => x !== null);

/** One meeting with its notes, transcript and chats; null when the core breaks its rules. */
export function parseMeetingDetail(value: unknown): MeetingDetail | null {
  const summary = parseMeetingSummary(value);
  if (!summary || !isRecord(value) || typeof value.agentExists !== "boolean") return null;
  const notes = parseNotes(value.notes);
  if (!notes) return null;
  return {
    ...summary,
    agentExists: value.agentExists,
    notes,
    speakerNames: parseSpeakerNames(value.speakerNames),
    speakerGroups: parseSpeakerGroups(value.speakerGroups),
    speakerSimilarity: parseSimilarity(value.speakerSimilarity),
    turns: keep(value.turns, parseTurn),
    vyrs: keep(value.vyrs, parseVyr),
    messages: keep(value.messages, parseMessage),
  };
}

// ---- Requests ------------------------------------------------------------------------------------

const MEETING_SENTENCES: Readonly<Record<string, string>> = {
  "404 meeting-not-found": "That meeting no longer exists.",
  "409 meeting-live": "This meeting is still in progress. Its notes are written when it ends.",
  "409 notes-writing": "Olvarn is writing this meeting's notes already.",
  "409 no-transcript": "This meeting has no transcript to write notes from.",
  "409 notes-limit": "These notes have been written again 5 times. That's the limit for one meeting.",
  "503 notes-unavailable": "Olvarn can't write notes right now. Try again later.",
  "400": "That title can't be used. Use up to 120 characters on one line.",
  "401": "Sign in again to continue.",
  "404": "That meeting no longer exists.",
  "429": "Too many requests at once. Wait a moment and retry.",
};

export const meetingMessage: MessageFor = reasonTable(MEETING_SENTENCES);

const notesMessage: MessageFor = (status, reason) =>
  status === 400 ? "Those instructions can't be used. Use up to 1,000 characters of plain text." : meetingMessage(status, reason);

/**
 * The list the server sends, without the records that break their rules: `unreadable` counts
 * those, and `total`, the meetings there are, leaves them out (never fewer than are listed).
 */
export async function listMeetings(): Promise<{ meetings: MeetingSummary[]; total: number; unreadable: number }> {
  const reply = await requestJson("GET", "/meetings", undefined, meetingMessage);
  if (!isRecord(reply) || !Array.isArray(reply.meetings)) throw new ApiError(UNEXPECTED);
  const meetings = keep(reply.meetings, parseMeetingSummary);
  const unreadable = reply.meetings.length - meetings.length;
  const total = isCount(reply.total) ? Math.max(meetings.length, reply.total - unreadable) : meetings.length;
  return { meetings, total, unreadable };
}

export async function getMeeting(id: string): Promise<MeetingDetail> {
  const reply = await requestJson("GET", `/meetings/${id}`, undefined, meetingMessage);
  const meeting = isRecord(reply) ? parseMeetingDetail(reply.meeting) : null;
  if (!meeting) throw new ApiError(UNEXPECTED);
  return meeting;
}

export async function updateMeeting(id: string, changes: Record<string, unknown>): Promise<MeetingSummary> {
  const reply = await requestJson("PATCH", `/meetings/${id}`, changes, meetingMessage);
  const meeting = isRecord(reply) ? parseMeetingSummary(reply.meeting) : null;
  if (!meeting) throw new ApiError(UNEXPECTED);
  return meeting;
}

export function renameMeeting(id: string, title: string): Promise<MeetingSummary> {
  return updateMeeting(id, { title: title.trim() });
}

export async function deleteMeeting(id: string): Promise<void> {
  await requestJson("DELETE", `/meetings/${id}`, undefined, meetingMessage);
}

export async function regenerateNotes(id: string, instructions: string | null): Promise<void> {
  const text = instructions === null ? "" : normaliseLineEndings(instructions).trim();
  await requestJson("POST", `/meetings/${id}/notes`, text === "" ? {} : { instructions: text }, notesMessage);
}

// ---- Display -------------------------------------------------------------------------------------


export function meetingTitle(m: Pick<MeetingSummary, "title" | "notesTitle" | "startedAt">, locale?: string): string {
  const title = m.title?.trim();
  if (title) return title;
  const notes = m.notesTitle?.trim();
  if (notes) return notes;
  const start = new Date(m.startedAt);
  return `Meeting on ${dateText(start, locale)}, ${timeText(start, locale)}`;
}

export function meetingDuration(m: Pick<MeetingSummary, "startedAt" | "endedAt" | "status">, now = Date.now()): number {
  const end = m.endedAt !== null ? Date.parse(m.endedAt) : now;
  return Math.max(0, end - Date.parse(m.startedAt));
}

export function durationText(ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 1) return "Under a minute";
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${h} h` : `${h} h ${rest} min`;
}

export function clockText(ms: number): string {
  const total = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function notesWriting(m: Pick<MeetingSummary, "status" | "notesStatus">): boolean {
  return m.status === "ended" && (m.notesStatus === "queued" || m.notesStatus === "writing");
}

export function statusText(m: Pick<MeetingSummary, "status" | "notesStatus">): string {
  if (m.status === "live") return "In progress";
  switch (m.notesStatus) {
    case "queued":
    case "writing":
      return "Writing notes…";
    case "failed":
      return "Notes failed";
    case "ready":
      return "Notes ready";
    case "empty":
      return "No transcript";
    default:
      return "Ended";
  }
}

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

export function whenText(iso: string, now = new Date(), locale?: string): string {
  const d = new Date(iso);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const day = dayKey(d) === dayKey(now) ? "Today" : dayKey(d) === dayKey(yesterday) ? "Yesterday" : dateText(d, locale);
  return `${day}, ${timeText(d, locale)}`;
}

export function agentName(m: Pick<MeetingSummary, "agentName">): string {
  return m.agentName?.trim() || "Olvarn";
}

export const NOTES_FAILURE_SENTENCES: Readonly<Record<NotesFailure, string>> = {
  unavailable: "Olvarn couldn't write the notes: its AI service isn't available. Try again later.",
  timeout: "Writing the notes took too long. Try again.",
  provider: "The AI provider couldn't write the notes. Try again.",
  "invalid-output": "The notes came back unreadable. Try again.",
  failed: "Something went wrong while writing the notes. Try again.",
};

export function canRegenerate(m: MeetingDetail): boolean {
  return m.status === "ended" && m.turns.length > 0 && !notesWriting({ status: m.status, notesStatus: m.notes.status }) && m.notesRewrites < MAX_REWRITES;
}

/** Action items by owner (letter case ignored, blank → "Unassigned"), the group "you" first. */
export function groupActionItems(items: readonly ActionItem[]): { owner: string; items: ActionItem[] }[] {
  const groups = new Map<string, { owner: string; items: ActionItem[] }>();
  for (const item of items) {
    const owner = item.owner.trim() || "Unassigned";
    const key = owner.toLowerCase();
    const group = groups.get(key) ?? { owner, items: [] };
    group.items.push(item);
    groups.set(key, group);
  }
  const you = groups.get("you");
  const rest = [...groups.entries()].filter(([k]) => k !== "you").map(([, g]) => g);
  return you ? [you, ...rest] : rest;
}

/** The notes as plain text for the clipboard. */
export function notesText(title: string, notes: MeetingNotes): string {
  const sections: string[] = [title];
  if (notes.overview?.trim()) sections.push(`Overview\n${notes.overview.trim()}`);
  if (notes.topics.length > 0) {
    const topics = notes.topics.map((t) => {
      const head = t.startMs !== null ? `${t.title} (${clockText(t.startMs)})` : t.title;
      return [head, ...t.points.map((p) => `- ${p}`)].join("\n");
    });
    sections.push(`Topics\n${topics.join("\n\n")}`);
  }
  if (notes.actionItems.length > 0) {
    const owners = groupActionItems(notes.actionItems).map((g) =>
      [`${g.owner}:`, ...g.items.map((i) => `- ${i.task}${i.due.trim() ? ` (${i.due.trim()})` : ""}`)].join("\n"),
    );
    sections.push(`Action items\n${owners.join("\n\n")}`);
  }
  return sections.join("\n\n");
}

// ---- Validation ----------------------------------------------------------------------------------

export function titleProblem(title: string): string | null {
  const t = title.trim();
  if (t === "") return "Give the meeting a title.";
  if (t.length > MAX_TITLE) return "Keep the title to 120 characters.";
  if (!isLineText(t)) return "Keep the title on one line.";
  return null;
}

export function instructionsProblem(text: string): string | null {
  const t = normaliseLineEndings(text).trim();
  if (t === "") return "Tell Olvarn what to do differently.";
  if (t.length > MAX_INSTRUCTIONS) return "Keep the instructions to 1,000 characters or fewer.";
  if (!isMultilineText(t)) return "Use plain text for the instructions.";
  return null;
}

/** Appends a template on a new line after the trimmed text, cut to the limit. */
export function appendTemplate(text: string, template: string): string {
  const base = text.trim();
  return (base === "" ? template : `${base}\n${template}`).slice(0, MAX_INSTRUCTIONS);
}

export function whoWasThereTemplate(names: readonly string[]): string {
  const distinct = [...new Set(names.map((n) => n.trim()).filter((n) => n !== ""))];
  const lines = distinct.length > 0 ? distinct.map((n, i) => `${i + 1}. ${n}`) : ["1. ", "2. "];
  return ["The people in this meeting are:", ...lines].join("\n");
}

// ---- Speakers and the transcript -----------------------------------------------------------------

/** The turns in order of start time, then turn id. */
export function orderedTurns(turns: readonly Turn[]): Turn[] {
  return [...turns].sort((a, b) => a.startMs - b.startMs || (a.turnId < b.turnId ? -1 : a.turnId > b.turnId ? 1 : 0));
}

/** A turn's own speaker key, before any grouping. */
export function turnKey(turn: Turn): string {
  if (turn.speaker === "you") return "you";
  if (turn.person !== null) return `them:p:${turn.person}`;
  if (turn.voice === null) return "them";
  const part = turn.turnId.split("-")[1] ?? "";
  const key = `them:${part}:${turn.voice}`;
  return isSpeakerKey(key) ? key : "them";
}

export interface SpeakerLabels {
  /** The key a turn is shown under (its own key, or its group's target). */
  keyOf: (turn: Turn) => string;
  /** Every shown key in order of first appearance. */
  keys: string[];
  /** The default label of a key ("You", "Them", "Speaker N"). */
  defaultLabel: Record<string, string>;
  /** The shown label (a stored name, else the default). */
  label: Record<string, string>;
}

export function speakerLabels(turns: readonly Turn[], groups: Readonly<Record<string, string>>, names: Readonly<Record<string, string>>): SpeakerLabels {
  const merged = normaliseGroups(groups);
  const keyOf = (turn: Turn) => {
    const own = turnKey(turn);
    return merged[own] ?? own;
  };
  const keys: string[] = [];
  const defaultLabel: Record<string, string> = {};
  const label: Record<string, string> = {};
  let n = 0;
  for (const turn of orderedTurns(turns)) {
    const key = keyOf(turn);
    if (Object.hasOwn(defaultLabel, key)) continue;
    keys.push(key);
    defaultLabel[key] = key === "you" ? "You" : key === "them" ? "Them" : `Speaker ${++n}`;
    label[key] = names[key]?.trim() || defaultLabel[key]!;
  }
  return { keyOf, keys, defaultLabel, label };
}

export interface TranscriptRun {
  key: string;
  label: string;
  turns: Turn[];
}

/** Consecutive turns with the same shown label, after the search and speaker filters. */
export function transcriptRuns(turns: readonly Turn[], labels: SpeakerLabels, search = "", speaker: string | null = null): TranscriptRun[] {
  const needle = search.trim().toLowerCase();
  const runs: TranscriptRun[] = [];
  for (const turn of orderedTurns(turns)) {
    const key = labels.keyOf(turn);
    if (speaker !== null && key !== speaker) continue;
    if (needle !== "" && !turn.text.toLowerCase().includes(needle)) continue;
    const label = labels.label[key] ?? "Them";
    const last = runs[runs.length - 1];
    if (last && last.label === label) last.turns.push(turn);
    else runs.push({ key, label, turns: [turn] });
  }
  return runs;
}

/** The whole transcript for the clipboard: blocks of a label and its lines. */
export function transcriptText(turns: readonly Turn[], labels: SpeakerLabels): string {
  return transcriptRuns(turns, labels)
    .map((run) => [run.label, ...run.turns.map((t) => t.text)].join("\n"))
    .join("\n\n");
}

export type ChatEntry =
  | { kind: "exchange"; key: string; at: number; message: MeetingMessage; newConversation: boolean }
  | { kind: "vyr"; key: string; at: number; vyr: MeetingVyr };

/** The AI chat view: exchanges and answered vyrs in time order (ties by key). */
export function chatEntries(m: Pick<MeetingDetail, "messages" | "vyrs">): ChatEntry[] {
  const entries: ChatEntry[] = [
    ...m.messages.map((message): ChatEntry => ({ kind: "exchange", key: `m:${message.exchangeId}`, at: Date.parse(message.askedAt), message, newConversation: false })),
    ...m.vyrs
      .filter((v) => (v.status === "done" || v.status === "stopped") && v.answer.trim() !== "")
      .map((vyr): ChatEntry => ({ kind: "vyr", key: `v:${vyr.vyrId}`, at: Date.parse(vyr.createdAt), vyr })),
  ];
  entries.sort((a, b) => a.at - b.at || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  let previous: string | null = null;
  for (const entry of entries) {
    if (entry.kind !== "exchange") continue;
    entry.newConversation = previous !== null && previous !== entry.message.conversationId;
    previous = entry.message.conversationId;
  }
  return entries;
}
