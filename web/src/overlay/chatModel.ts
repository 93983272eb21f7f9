// The chat's records and limits, shared by the store, the rules and the engine: quotes, files,
// exchanges and conversations, the memory and transcript-context records they carry, and the one
// text cut every limit uses. Types and constants only, besides `cutText` and `newId`; nothing here
// imports another chat file, so the chat files import in one direction.

import type { Citation, Knowledge, VyrMode, VyrState } from "./vyrs";

/** Longest message text, and most files per message. */
export const MAX_MESSAGE = 8000;
export const MAX_ATTACHMENTS = 3;

export type QuoteSpeaker = "them" | "you";

export interface Quote {
  id: string;
  speaker?: QuoteSpeaker;
  text: string;
}

export type ExchangeStatus = "streaming" | "done" | "stopped" | "error" | "suggested";

export interface TranscriptLine {
  speaker: QuoteSpeaker;
  voice?: number;
  label: string;
  text: string;
}

export interface TranscriptExcerpt {
  seconds: number;
  lines: TranscriptLine[];
}

export interface ChatFile {
  id: string;
  name: string;
  size: number;
  text: string;
}

export interface Exchange {
  id: string;
  question: string;
  quotes: Quote[];
  screenshots?: { id: string }[];
  files?: ChatFile[];
  transcript?: TranscriptExcerpt;
  answer: string;
  status: ExchangeStatus;
  askedAtMs?: number;
  error?: string;
  errorReason?: string;
  vyrId?: string;
  vyrStatus?: VyrState;
  vyrMode?: VyrMode;
  /** The card's listening run (or its session) has ended: the exchange stays as it was, and no card answers it again. */
  callEnded?: true;
  knowledge?: Knowledge;
  citations?: Citation[];
  usage?: ChatUsage;
  completion?: Completion;
  /** The transcript excerpts this question was asked with. */
  transcriptContext?: TranscriptContext;
  /** Transcript context is being read for this question. */
  preparingContext?: boolean;
  /** The transcript context was read (with or without excerpts). */
  contextPrepared?: boolean;
}

export interface Conversation {
  id: string;
  exchanges: Exchange[];
  agent?: string;
  memory?: ConversationMemory;
  /** The completed-exchange count at the last memory attempt; cleared when one succeeds. */
  memoryAttemptAt?: number;
}

export interface ChatState {
  conversations: Conversation[];
  activeIndex: number;
  agent?: string;
}

/** Longest answer text mirrored from a card, and longest quote. */
export const MAX_MIRRORED_ANSWER = 8000;
export const MAX_QUOTE = 2000;

export function newId(): string {
  return crypto.randomUUID();
}

/** Cuts on a character boundary: never leaves half of a surrogate pair at the end. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export type UsageStatus = "complete" | "partial" | "unknown";
export interface ChatUsage {
  status: UsageStatus;
  inputTokens: number | null;
  outputTokens: number | null;
  reasoningTokens: number | null;
  cachedInputTokens: number | null;
  cacheWriteTokens: number | null;
}
export const COMPLETIONS = ["stop", "length", "content_filter", "tool_call", "error", "unknown"] as const;
export type Completion = (typeof COMPLETIONS)[number];

export interface HistoryMessage {
  role: "user" | "assistant" | "transcript";
  text: string;
  seconds?: number;
  /** Ids of screenshots sent with an earlier question, on its user message. */
  screenshots?: string[];
}

export type MemoryOrigin = "user" | "assistant" | "transcript";

export interface MemoryItem {
  text: string;
  origin: MemoryOrigin;
  sourceRef: string;
  quote: string;
}

export interface MemorySource {
  ref: string;
  role: MemoryOrigin;
  text: string;
}

export interface ConversationMemory {
  items: MemoryItem[];
  pendingCatchup: boolean;
  /** The sources the items were made from. */
  receipts: MemorySource[];
  /** Source ref to the id of the exchange it came from. */
  sourceExchanges: Record<string, string>;
  /** Ids of the completed exchanges the memory summarises, oldest first. */
  covered: string[];
  /** One fingerprint per covered exchange. */
  signature: string[];
}

export interface ContextTurn {
  turnId: string;
  speaker: string;
  text: string;
  isFinal: boolean;
  startMs: number;
  endMs: number;
}

export interface TranscriptContext {
  version: 1;
  truncated: boolean;
  recent: ContextTurn[];
  earlier: ContextTurn[];
}
