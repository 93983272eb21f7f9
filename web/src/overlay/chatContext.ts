// What the assistant is told of the conversation so far when the server's chat policy allows a
// structured context: the latest exchanges within their budget, older exchanges that match the
// question's keywords, and files attached earlier. Also the exchange fingerprints by which the
// conversation memory knows which exchanges it summarises.
//
// Usage:
//   const context = buildContext(completedBefore, current);   // the `context` of `send_chat`
//
// Pure functions only.

import { cutText, type ChatFile, type ConversationMemory, type Exchange, type HistoryMessage, type MemoryItem } from "./chatModel";
import { attachScreenshots, composeQuestion, exchangeMessages, isCompleted } from "./chatMessages";
import { excerptText } from "./transcript";
import { contextMemoryItems, validMemory } from "./chatMemory";

export const CHAT_LIMITS = {
  recentMessages: 40,
  recentChars: 16_000,
  fallbackMessages: 12,
  keywordChars: 4_000,
  files: 3,
  fileChars: 8_000,
} as const;

const size = (messages: readonly HistoryMessage[]) => messages.reduce((n, m) => n + m.text.length, 0);

/** An exchange's messages with its files named instead of carried. */
function messagesWithoutFiles(e: Exchange): HistoryMessage[] {
  if (!e.files || e.files.length === 0) return exchangeMessages(e);
  const names = e.files.map((f) => JSON.stringify(f.name)).join(", ");
  const stripped: Exchange = { ...e, files: [], question: `${e.question}\n\nPreviously attached files: ${names}.` };
  return exchangeMessages(stripped);
}

/** The recent part: whole exchanges from the newest back while both budgets hold. */
export function recentPart(candidates: readonly Exchange[]): { messages: HistoryMessage[]; used: Set<string> } {
  const chosen: { exchange: Exchange; messages: HistoryMessage[] }[] = [];
  let count = 0;
  let chars = 0;
  const used = new Set<string>();
  for (let i = candidates.length - 1; i >= 0; i -= 1) {
    const next = messagesWithoutFiles(candidates[i]!);
    if (count + next.length > CHAT_LIMITS.recentMessages || chars + size(next) > CHAT_LIMITS.recentChars) break;
    chosen.unshift({ exchange: candidates[i]!, messages: next });
    count += next.length;
    chars += size(next);
    used.add(candidates[i]!.id);
  }
  attachScreenshots(chosen);
  return { messages: chosen.flatMap((c) => c.messages), used };
}

const STOP_WORDS = new Set(
  "the and that this what which how did does have has our your earlier again about according answer repeat explain briefly sentence keeping retaining every same facts conditions qualification qualifications ulit natin ang mga ano magkano".split(" "),
);
const WEAK_WORDS = new Set(
  "each for from with will was were there who when where why would could should please help remind tell much many into more detail details".split(" "),
);

interface Tokens {
  words: Set<string>;
  identifiers: Set<string>;
}

/** Words and identifiers of a text; identifiers are split into words only when `splitIdentifiers`. */
export function tokens(text: string, splitIdentifiers: boolean): Tokens {
  const normal = text.normalize("NFKC").toLowerCase().replace(/[\u2010-\u2015\u2212]/g, "-");
  const words = new Set<string>();
  const identifiers = new Set<string>();
  const isWord = (t: string) => !STOP_WORDS.has(t) && (t.length > 2 || /\p{Nd}/u.test(t));
  for (const token of normal.match(/[\p{L}\p{Nd}]+(?:[-_.][\p{L}\p{Nd}]+)*/gu) ?? []) {
    const joined = /[-_.]/.test(token);
    const hasLetter = /\p{L}/u.test(token);
    const identifier = /\p{Nd}/u.test(token) && hasLetter && (/^\p{L}/u.test(token) || joined);
    if (identifier) identifiers.add(token);
    if (isWord(token)) words.add(token);
    if (joined && hasLetter && (!identifier || splitIdentifiers)) {
      for (const part of token.split(/[-_.]/)) if (isWord(part)) words.add(part);
    }
  }
  return { words, identifiers };
}

/** How well an exchange matches the query text; 0 or less means not at all. */
export function keywordScore(query: string, e: Exchange): number {
  const q = tokens(cutText(query, 8000), true);
  const primary = tokens(cutText(composeQuestion({ question: e.question, quotes: e.quotes }), 8000), true);
  const secondaryText = `${cutText(e.answer.trim(), 8000)}\n${e.transcript ? cutText(excerptText(e.transcript), 8000) : ""}`;
  const secondary = tokens(secondaryText, false);
  let score = 0;
  let identifierMatch = false;
  for (const id of q.identifiers) {
    if (primary.identifiers.has(id)) {
      score += 8;
      identifierMatch = true;
    } else if (secondary.identifiers.has(id)) {
      score += 4;
      identifierMatch = true;
    }
  }
  if (q.identifiers.size > 0 && !identifierMatch) return 0;
  for (const w of q.words) {
    if (primary.words.has(w)) score += 3;
    else if (secondary.words.has(w) && !WEAK_WORDS.has(w)) score += 1;
  }
  return score;
}

/** Older exchanges that match the query, best first, within the fallback budgets. */
export function keywordFallback(others: readonly Exchange[], query: string): HistoryMessage[] {
  const scored = others
    .map((e, index) => ({ e, index, score: keywordScore(query, e) }))
    .filter((x) => x.score > 0)
    .sort((a, b) => b.score - a.score || b.index - a.index);
  const out: HistoryMessage[] = [];
  for (const { e } of scored) {
    const messages = messagesWithoutFiles(e);
    if (out.length + messages.length > CHAT_LIMITS.fallbackMessages || size(out) + size(messages) > CHAT_LIMITS.keywordChars) break;
    out.push(...messages);
  }
  return out;
}

/** Earlier files to carry: those named in `text` first, then newest first, within the budgets. */
export function carriedFiles(completed: readonly Exchange[], text: string, current: readonly ChatFile[]): { name: string; text: string }[] {
  const lower = text.toLowerCase();
  const all: ChatFile[] = [];
  for (let i = completed.length - 1; i >= 0; i -= 1) all.push(...(completed[i]!.files ?? []));
  const ordered = [...all.filter((f) => lower.includes(f.name.toLowerCase())), ...all.filter((f) => !lower.includes(f.name.toLowerCase()))];
  const out: { name: string; text: string }[] = [];
  let chars = 0;
  for (const f of ordered) {
    if (out.length >= CHAT_LIMITS.files) break;
    const same = (o: { name: string; text: string }) => o.name === f.name && o.text === f.text;
    if (out.some(same) || current.some(same)) continue;
    if (chars + f.text.length > CHAT_LIMITS.fileChars) continue;
    out.push({ name: cutText(f.name, 255), text: f.text });
    chars += f.text.length;
  }
  return out;
}

export interface ChatContext {
  version: 1;
  memory: MemoryItem[];
  files: { name: string; text: string }[];
  fallback: HistoryMessage[];
  recent: HistoryMessage[];
}

/**
 * The structured context for `current`, given the exchanges before it; with `memory`, the
 * exchanges it still covers are carried by its items instead of the recent part.
 */
export function buildContext(before: readonly Exchange[], current: Exchange, memory: ConversationMemory | null = null): ChatContext {
  const completed = before.filter(isCompleted);
  const valid = validMemory(memory ?? undefined, completed);
  const recent = recentPart(completed.slice(valid?.covered.length ?? 0));
  const query = cutText(
    composeQuestion({ question: current.question, quotes: current.quotes }) || (current.transcript ? excerptText(current.transcript) : ""),
    8000,
  );
  const fileText = current.question || (current.transcript ? excerptText(current.transcript) : "");
  return {
    version: 1,
    memory: contextMemoryItems(valid),
    files: carriedFiles(completed, fileText, current.files ?? []),
    fallback: keywordFallback(completed.filter((e) => !recent.used.has(e.id)), query),
    recent: recent.messages,
  };
}
