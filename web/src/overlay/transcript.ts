// The overlay's copy of the live transcript: how turn updates apply, speaker groups, the copy
// text and the excerpt that "Send transcript" hands to the assistant.
//
// Usage:
//   turns = applyTurn(turns, parseTurn(payload));
//   const excerpt = buildExcerpt(turns, 30);     // null when nothing fits
//
// Pure functions only.

import { isRecord } from "../lib/validators";
import { cutText, MAX_QUOTE, type QuoteSpeaker, type TranscriptExcerpt, type TranscriptLine } from "./chatModel";

export interface TranscriptTurn {
  turnId: string;
  speaker: QuoteSpeaker;
  text: string;
  isFinal: boolean;
  startMs: number;
  endMs: number;
  confidence?: number;
  voice?: number;
  person?: number;
}

/** Most turns kept by the page; the earliest go first. */
export const MAX_TURNS = 200;

function count(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : undefined;
}

/** A turn of "vyr:transcript" or `get_transcript`, or null when malformed. */
export function parseTurn(value: unknown): TranscriptTurn | null {
  if (!isRecord(value)) return null;
  const { turnId, speaker, text, isFinal } = value;
  if (typeof turnId !== "string" || turnId === "") return null;
  if (speaker !== "them" && speaker !== "you") return null;
  if (typeof text !== "string" || typeof isFinal !== "boolean") return null;
  const turn: TranscriptTurn = {
    turnId,
    speaker,
    text,
    isFinal,
    startMs: count(value.startMs) ?? 0,
    endMs: count(value.endMs) ?? 0,
  };
  if (typeof value.confidence === "number") turn.confidence = value.confidence;
  const voice = count(value.voice);
  if (voice !== undefined) turn.voice = voice;
  const person = count(value.person);
  if (person !== undefined) turn.person = person;
  return turn;
}

/** The list after one turn update (a final empty update withdraws the turn). */
export function applyTurn(turns: readonly TranscriptTurn[], turn: TranscriptTurn | null): readonly TranscriptTurn[] {
  if (!turn) return turns;
  let at = -1;
  for (let i = turns.length - 1; i >= 0; i -= 1) {
    if (turns[i]!.turnId === turn.turnId) {
      at = i;
      break;
    }
  }
  if (turn.isFinal && turn.text === "") return at < 0 ? turns : turns.filter((_, i) => i !== at);
  let next: TranscriptTurn[];
  if (at < 0) next = [...turns, turn];
  else if (turns[at]!.isFinal && !turn.isFinal) return turns;
  else {
    next = [...turns];
    next[at] = turn;
  }
  next.sort((a, b) => a.startMs - b.startMs);
  return next.length > MAX_TURNS ? next.slice(next.length - MAX_TURNS) : next;
}

export function speakerLabel(speaker: QuoteSpeaker): string {
  return speaker === "you" ? "You" : "Them";
}

function voiceKey(turn: TranscriptTurn): string {
  if (turn.person !== undefined) return `person:${turn.person}`;
  if (turn.voice !== undefined) return `session:${turn.turnId.split("-")[1] ?? ""}:${turn.voice}`;
  return "";
}

/** The lines a screen reader keeps of the transcript: the latest few, read once each. */
export const HEARD_LINES = 3;

/**
 * The other side's lines that finished since the last look (`seen`, the finished lines' ids then),
 * each heard once; a line still being written and the user's own are not read out, and without an
 * earlier look (the panel just drawn) the lines already there are only noted.
 */
export function newFinishedLines(seen: ReadonlySet<string> | null, turns: readonly TranscriptTurn[]): { seen: ReadonlySet<string>; lines: TranscriptTurn[] } {
  const finished = turns.filter((t) => t.isFinal);
  const now = new Set(finished.map((t) => t.turnId));
  if (seen === null) return { seen: now, lines: [] };
  return { seen: now, lines: finished.filter((t) => t.speaker === "them" && !seen.has(t.turnId)) };
}

export interface SpeakerGroup {
  key: string;
  speaker: QuoteSpeaker;
  label: string;
  turns: TranscriptTurn[];
}

/** Consecutive turns of one speaker and voice. */
export function speakerGroups(turns: readonly TranscriptTurn[]): SpeakerGroup[] {
  const groups: SpeakerGroup[] = [];
  let lastVoice = "";
  for (const turn of turns) {
    const last = groups[groups.length - 1];
    const voice = voiceKey(turn);
    if (last && last.speaker === turn.speaker && lastVoice === voice) last.turns.push(turn);
    else groups.push({ key: turn.turnId, speaker: turn.speaker, label: speakerLabel(turn.speaker), turns: [turn] });
    lastVoice = voice;
  }
  return groups;
}

/** The text "Copy transcript" writes: each group's label, then its turns, groups apart by a blank line. */
export function transcriptCopyText(turns: readonly TranscriptTurn[]): string {
  const sorted = [...turns].sort((a, b) => a.startMs - b.startMs);
  return speakerGroups(sorted)
    .map((g) => [g.label, ...g.turns.map((t) => t.text)].join("\n"))
    .join("\n\n");
}

// ---- Send transcript -----------------------------------------------------------------------

export const EXCERPT_BUDGET = 8000;
const MIN_CUT_TAIL = 40;

const COOLDOWN_S: Readonly<Record<number, number>> = { 10: 3, 20: 4, 30: 5, 60: 6, 120: 8, 180: 10 };

/** Seconds before "Send transcript" works again after sending a window of `seconds`. */
export function sendCooldownSeconds(seconds: number): number {
  return COOLDOWN_S[seconds] ?? 10;
}

export function windowOptionLabel(seconds: number): string {
  return seconds % 60 === 0 ? `${seconds / 60} min` : `${seconds} sec`;
}

export function windowPhrase(seconds: number): string {
  if (seconds === 60) return "1 minute";
  return seconds % 60 === 0 ? `${seconds / 60} minutes` : `${seconds} seconds`;
}

export interface SendButtonInput {
  live: boolean;
  overlayReady: boolean;
  hasText: boolean;
  /** A typed chat answer (not a card) is being written. */
  streaming: boolean;
  /** Seconds left of the cooldown, rounded up. */
  cooldownLeft: number;
  window: number;
  binding: string;
  /** The send-transcript shortcut was reported held by another program. */
  shortcutUnavailable: boolean;
}

/** Whether "Send transcript" can be pressed, and its tooltip. */
export function sendTranscriptButton(p: SendButtonInput): { enabled: boolean; title: string } {
  if (!p.live) return { enabled: false, title: "Send transcript needs the Olvarn desktop app." };
  if (!p.overlayReady) return { enabled: false, title: "Olvarn is still starting." };
  if (!p.hasText) return { enabled: false, title: "Nothing transcribed yet. Turn on system audio or your microphone." };
  if (p.streaming) return { enabled: false, title: "Wait for the answer to finish, then send the transcript." };
  if (p.cooldownLeft > 0) return { enabled: false, title: `Sent. Ready again in ${p.cooldownLeft} s.` };
  const latest = `Send the latest ${windowPhrase(p.window)} of the call to Olvarn`;
  return { enabled: true, title: p.shortcutUnavailable ? `${latest}. ${p.binding} is in use by another app.` : `${latest} (${p.binding}).` };
}

/** The last part of `text` that is at most `room` code units, never starting inside a surrogate pair. */
function tail(text: string, room: number): string {
  let start = text.length - room;
  const first = text.charCodeAt(start);
  if (first >= 0xdc00 && first <= 0xdfff) start += 1;
  return text.slice(start);
}

/** The latest `seconds` of the call as labelled lines within the budget, or null when empty. */
export function buildExcerpt(turns: readonly TranscriptTurn[], seconds: number): TranscriptExcerpt | null {
  const usable = turns
    .map((t) => ({ turn: t, text: t.text.replace(/\s+/g, " ").trim() }))
    .filter((t) => t.text !== "");
  if (usable.length === 0) return null;
  const latestEnd = Math.max(...usable.map((t) => t.turn.endMs));
  const kept = usable
    .filter((t) => t.turn.endMs >= latestEnd - seconds * 1000)
    .sort((a, b) => a.turn.startMs - b.turn.startMs || (a.turn.turnId < b.turn.turnId ? -1 : a.turn.turnId > b.turn.turnId ? 1 : 0));
  const lines: TranscriptLine[] = [];
  let used = 0;
  for (let i = kept.length - 1; i >= 0; i -= 1) {
    const { turn, text } = kept[i]!;
    const label = speakerLabel(turn.speaker);
    const prefix = `${label}: `;
    // A line is followed by a line break when a later line is already taken.
    const cost = (lines.length > 0 ? 1 : 0) + prefix.length;
    const line: TranscriptLine = { speaker: turn.speaker, label, text };
    const voice = turn.person ?? turn.voice;
    if (voice !== undefined) line.voice = voice;
    if (used + cost + text.length <= EXCERPT_BUDGET) {
      lines.unshift(line);
      used += cost + text.length;
      continue;
    }
    const room = EXCERPT_BUDGET - used - cost - 1; // one unit for the ellipsis
    if (room >= MIN_CUT_TAIL) lines.unshift({ ...line, text: `…${tail(text, room)}` });
    break;
  }
  return lines.length ? { seconds, lines } : null;
}

/** The excerpt as the chat request carries it: one "{label}: {text}" line per entry. */
export function excerptText(excerpt: TranscriptExcerpt): string {
  return excerpt.lines.map((l) => `${l.label}: ${l.text}`).join("\n");
}

/** A transcript selection as a quote: blank lines folded, trimmed, at most 2,000 characters. */
export function selectionQuoteText(selected: string): string {
  return cutText(selected.replace(/(\r?\n){2,}/g, "\n").trim(), MAX_QUOTE).trim();
}

/** The quote's speaker: the one speaker of both ends of the selection, else none. */
export function selectionSpeaker(start: string | null, end: string | null): QuoteSpeaker | undefined {
  return start !== null && start === end && (start === "them" || start === "you") ? start : undefined;
}
