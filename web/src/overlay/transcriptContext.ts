// Transcript context for a chat question: the query the native side searches the meeting's
// transcript with, and the check of the excerpts it answers.
//
// Usage:
//   const query = typedContextQuery(text, previousQuestion);
//   const reply = await invoke("get_chat_transcript_context", { query });
//   const context = reply === null ? null : parseTranscriptContext(reply);   // undefined: unusable

import { isRecord } from "../lib/validators";
import { cutText, type ContextTurn, type TranscriptContext } from "./chatModel";

export const QUERY_CHARS = 5_000;
export const CONTEXT_FAILED = "Transcript context could not be read. Please retry or turn it off.";
const FOLLOW_UP = "Go into more detail on that.";

const VAGUE = new Set(
  "what.how.that.this.about.more.detail.details.please.explain.elaborate.it.the.is.can.you.me.give.could.would.with.some.and.help.respond.go.into.on".split("."),
);

/** Whether a question says too little on its own to search the transcript with. */
export function isVague(text: string): boolean {
  const parts = text.toLowerCase().split(/[^\p{L}\p{N}]+/u);
  return parts.filter((p) => p.length > 1 && !VAGUE.has(p)).length < 2;
}

/** The newest earlier non-blank question of a conversation that is not a follow-up. */
export function previousQuestion(questions: readonly string[]): string | null {
  for (let i = questions.length - 1; i >= 0; i -= 1) {
    const q = questions[i]!;
    if (q.trim() !== "" && q !== FOLLOW_UP) return q;
  }
  return null;
}

function withPrevious(text: string, previous: string | null): string {
  if (!isVague(text) || previous === null) return cutText(text, QUERY_CHARS);
  let tail = previous.slice(-1000);
  const first = tail.charCodeAt(0);
  if (first >= 0xdc00 && first <= 0xdfff) tail = tail.slice(1);
  return cutText(`${text}\n${tail}`, QUERY_CHARS);
}

/** The query for a typed question. */
export function typedContextQuery(question: string, previous: string | null): string {
  return withPrevious(question, previous);
}

/** The query for a sent transcript: its note and lines, the last 5,000 characters. */
export function transcriptContextQuery(note: string, lines: readonly string[], previous: string | null): string {
  const joined = [note, ...lines].filter((l) => l.trim() !== "").join("\n");
  let tail = joined.slice(-QUERY_CHARS);
  const first = tail.charCodeAt(0);
  if (joined.length > QUERY_CHARS && first >= 0xdc00 && first <= 0xdfff) tail = tail.slice(1);
  return withPrevious(tail, previous);
}

const PRINTABLE_ASCII = /^[\x20-\x7e]{1,96}$/;
const MAX_END = 2_147_483_647;

function parseTurn(value: unknown, seen: Set<string>): ContextTurn | null {
  if (!isRecord(value)) return null;
  const { turnId, speaker, text, isFinal, startMs, endMs } = value;
  if (typeof turnId !== "string" || !PRINTABLE_ASCII.test(turnId) || seen.has(turnId)) return null;
  if (typeof speaker !== "string" || speaker.trim() === "" || speaker.length > 64) return null;
  if (typeof text !== "string" || text.trim() === "" || typeof isFinal !== "boolean") return null;
  if (!Number.isInteger(startMs) || (startMs as number) < 0) return null;
  if (!Number.isInteger(endMs) || (endMs as number) < (startMs as number) || (endMs as number) > MAX_END) return null;
  seen.add(turnId);
  return { turnId, speaker, text, isFinal, startMs: startMs as number, endMs: endMs as number };
}

/** The transcript context of a reply, or undefined when any part breaks its rule. */
export function parseTranscriptContext(value: unknown): TranscriptContext | undefined {
  if (!isRecord(value) || value.version !== 1 || typeof value.truncated !== "boolean") return undefined;
  if (!Array.isArray(value.recent) || !Array.isArray(value.earlier)) return undefined;
  const total = value.recent.length + value.earlier.length;
  if (total < 1 || total > 40) return undefined;
  const seen = new Set<string>();
  const read = (list: unknown[]) => {
    const out: ContextTurn[] = [];
    for (const item of list) {
      const turn = parseTurn(item, seen);
      if (!turn) return null;
      out.push(turn);
    }
    return out;
  };
  const recent = read(value.recent);
  const earlier = recent && read(value.earlier);
  if (!recent || !earlier) return undefined;
  if ([...recent, ...earlier].reduce((n, t) => n + t.text.length, 0) > 8000) return undefined;
  return { version: 1, truncated: value.truncated, recent, earlier };
}

/** "{m}:{ss} · {speaker}", plus " · Provisional" for a turn that was not final. */
export function contextTurnHeading(turn: ContextTurn): string {
  const seconds = Math.floor(turn.startMs / 1000);
  const head = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")} · ${turn.speaker}`;
  return turn.isFinal ? head : `${head} · Provisional`;
}
