// The conversation as the assistant reads it: a question composed with its quotes, screenshots and
// files, the history messages of finished exchanges, the meeting's copy of an exchange and the
// fingerprint by which the conversation memory knows an exchange.
//
// Usage:
//   const input = composeQuestion({ question, quotes, files });
//   const history = plainHistory(before, true);
//
// Pure functions only.

import { isUuidV4 } from "../lib/validators";
import { cutText, MAX_MESSAGE, type ChatFile, type Exchange, type HistoryMessage, type Quote } from "./chatModel";
import { excerptText } from "./transcript";

const QUOTE_HEADER = 'Quoted from the meeting transcript ("Them" is the other people, "You" is the user):';


export interface Composition {
  question: string;
  quotes: readonly Quote[];
  screenshots?: number;
  files?: readonly ChatFile[];
}

/** Attached files as the question carries them: a header line and the text of each. */
function filesBlock(files: readonly ChatFile[]): string {
  return files.map((f) => `Attached file ${JSON.stringify(f.name)}:\n${f.text}`).join("\n\n");
}

/** The `input` text of a question with its quotes, screenshots and files. */
export function composeQuestion({ question, quotes, screenshots = 0, files = [] }: Composition): string {
  let text: string;
  if (quotes.length === 0) {
    text = question.trim();
    if (text === "" && screenshots > 0) text = "Help me with what's on my screen.";
  } else {
    const lines = quotes.map((q) => `${q.speaker === "them" ? "Them: " : q.speaker === "you" ? "You: " : ""}"${q.text}"`);
    text = `${QUOTE_HEADER}\n${lines.join("\n")}\n\n${question.trim() || "Help me respond to this."}`;
  }
  if (files.length === 0) return text;
  const block = filesBlock(files);
  return `${block}\n\n${text || "Help me with the attached files."}`;
}

/** Earlier screenshots travel with at most the 6 newest exchanges, 3 ids in all. */
export const HISTORY_SCREENSHOT_EXCHANGES = 6;
export const HISTORY_SCREENSHOTS = 3;

/**
 * Puts the screenshot ids of the newest exchanges on their user messages, newest first, within
 * the limits. `chosen` lists each carried exchange with its messages, oldest first.
 */
export function attachScreenshots(chosen: readonly { exchange: Exchange; messages: HistoryMessage[] }[]): void {
  let left = HISTORY_SCREENSHOTS;
  const newest = chosen.slice(-HISTORY_SCREENSHOT_EXCHANGES).reverse();
  for (const { exchange, messages } of newest) {
    if (left === 0) break;
    const ids = (exchange.screenshots ?? []).map((shot) => shot.id).slice(0, left);
    const user = messages.find((m) => m.role === "user");
    if (ids.length === 0 || !user) continue;
    user.screenshots = ids;
    left -= ids.length;
  }
}

function shotsNote(count: number): string {
  if (count === 0) return "";
  return count === 1
    ? "\n\n(Sent with 1 screenshot, not included here.)"
    : `\n\n(Sent with ${count} screenshots, not included here.)`;
}

/** The history messages of one completed exchange. */
export function exchangeMessages(e: Exchange): HistoryMessage[] {
  const shots = shotsNote(e.screenshots?.length ?? 0);
  const out: HistoryMessage[] = [];
  if (e.transcript) {
    out.push({ role: "transcript", text: cutText(excerptText(e.transcript), MAX_MESSAGE), seconds: e.transcript.seconds });
    const note = composeQuestion({ question: e.question, quotes: e.quotes, files: e.files ?? [] });
    if (note !== "" || shots !== "") out.push({ role: "user", text: (cutText(note, MAX_MESSAGE - shots.length) + shots).trim() });
  } else {
    const composed = composeQuestion({ question: e.question, quotes: e.quotes, screenshots: e.screenshots?.length ?? 0, files: e.files ?? [] });
    out.push({ role: "user", text: cutText(composed, MAX_MESSAGE - shots.length) + shots });
  }
  out.push({ role: "assistant", text: cutText(e.answer.trim(), MAX_MESSAGE) });
  return out;
}

export const HISTORY_MESSAGES = 40;
export const HISTORY_CHARS = 32_000;

/**
 * The plain history from the exchanges before a question: newest first until a budget is reached,
 * with the screenshot ids of the newest exchanges when `withScreenshots`.
 */
export function plainHistory(before: readonly Exchange[], withScreenshots = false): HistoryMessage[] {
  const chosen: { exchange: Exchange; messages: HistoryMessage[] }[] = [];
  let count = 0;
  let chars = 0;
  for (let i = before.length - 1; i >= 0; i -= 1) {
    const e = before[i]!;
    if ((e.status !== "done" && e.status !== "stopped") || e.answer.trim() === "") continue;
    const messages = exchangeMessages(e);
    const size = messages.reduce((n, m) => n + m.text.length, 0);
    if (count + messages.length > HISTORY_MESSAGES || chars + size > HISTORY_CHARS) break;
    chosen.unshift({ exchange: e, messages });
    count += messages.length;
    chars += size;
  }
  if (withScreenshots) attachScreenshots(chosen);
  return chosen.flatMap((c) => c.messages);
}

/**
 * The `exchange` argument of `record_chat_exchange`, or null for exchanges a meeting does not keep.
 * An exchange an error broke off is kept as it was shown: what it had written, or the error in its
 * place when it wrote nothing.
 */
export function meetingExchange(e: Exchange): Record<string, unknown> | null {
  if (e.vyrId !== undefined || (e.status !== "done" && e.status !== "stopped" && e.status !== "error")) return null;
  const answer = e.status === "error" && e.answer.trim() === "" ? (e.error ?? "") : e.answer;
  if (answer.trim() === "") return null;
  if (!isUuidV4(e.id)) return null;
  const files = e.files ?? [];
  const block = filesBlock(files);
  const question = (files.length ? `${block}\n\n${e.question}` : e.question).trim();
  let quotes: { speaker?: string; text: string }[];
  if (e.transcript) {
    const merged: { speaker: string; voice?: number; text: string }[] = [];
    for (const line of e.transcript.lines) {
      const last = merged[merged.length - 1];
      if (last && last.speaker === line.speaker && last.voice === line.voice) last.text += ` ${line.text}`;
      else merged.push({ speaker: line.speaker, voice: line.voice, text: line.text });
    }
    let bySpeaker = merged.map((m) => ({ speaker: m.speaker, text: m.text }));
    if (bySpeaker.length > 20) {
      const joined: { speaker: string; text: string }[] = [];
      for (const m of bySpeaker) {
        const last = joined[joined.length - 1];
        if (last && last.speaker === m.speaker) last.text += ` ${m.text}`;
        else joined.push({ ...m });
      }
      bySpeaker = joined.slice(-20);
    }
    quotes = bySpeaker;
  } else {
    quotes = e.quotes.map((q) => (q.speaker ? { speaker: q.speaker, text: q.text } : { text: q.text }));
  }
  const out: Record<string, unknown> = {
    id: e.id,
    question,
    quotes,
    screenshotCount: e.screenshots?.length ?? 0,
    answer,
    status: e.status,
  };
  if (e.askedAtMs !== undefined) out.askedAtMs = e.askedAtMs;
  return out;
}

/** A finished exchange the context may carry: "done" or "stopped" with an answer. */
export function isCompleted(e: Exchange): boolean {
  return (e.status === "done" || e.status === "stopped") && e.answer.trim() !== "";
}

function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

function mixHash(text: string): number {
  let h = 2654435769;
  for (let i = 0; i < text.length; i += 1) {
    h = Math.imul(h ^ text.charCodeAt(i), 2246822507) >>> 0;
  }
  return h >>> 0;
}

/** "{fnv}:{mix}" over the JSON of the exchange's content, so a retried or edited exchange differs. */
export function exchangeFingerprint(e: Exchange): string {
  const json = JSON.stringify({
    id: e.id,
    question: e.question,
    quotes: e.quotes,
    answer: e.answer,
    status: e.status,
    transcript: e.transcript ?? null,
    files: e.files ?? [],
    screenshots: e.screenshots?.length ?? 0,
  });
  return `${fnv1a(json)}:${mixHash(json)}`;
}
