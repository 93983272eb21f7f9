// The typed exchanges of the current overlay session, kept in the page's session storage so that
// the page shown anew after going away (a reload, the web process replaced) shows them again. The
// cards come back from the native side, which keeps them; only what the page alone holds is kept
// here: each conversation's typed exchanges with their question, quotes, answer and status.
//
// Usage:
//   restoreSessionChat(store, sessionId);   // as the session's page appears, before anything else
//   keepSessionChat(store, sessionId);      // from then on, every change is kept (coalesced)
//
// What is read back is checked field by field and capped; anything unreadable restores nothing.
//
// Threading: the page's single thread.

import { readSessionChat, writeSessionChat } from "../lib/storage";
import { isRecord, isUuidV4 } from "../lib/validators";
import type { ChatState, Conversation, Exchange, ExchangeStatus, Quote } from "./chatModel";

const MAX_CONVERSATIONS = 50;
const MAX_EXCHANGES = 500;
const MAX_TEXT = 100_000;
const MAX_QUOTES = 20;
const STATUSES: readonly ExchangeStatus[] = ["streaming", "done", "stopped", "error"];
/** How long changes gather before they are written. */
const KEEP_DELAY_MS = 250;

const text = (value: unknown): value is string => typeof value === "string" && value.length <= MAX_TEXT;

function readQuote(value: unknown): Quote | null {
  if (!isRecord(value) || typeof value.id !== "string" || !text(value.text)) return null;
  const quote: Quote = { id: value.id, text: value.text };
  if (value.speaker === "them" || value.speaker === "you") quote.speaker = value.speaker;
  return quote;
}

function readExchange(value: unknown): Exchange | null {
  if (!isRecord(value) || !isUuidV4(value.id) || !text(value.question) || !text(value.answer)) return null;
  const status = STATUSES.find((s) => s === value.status);
  if (!status || !Array.isArray(value.quotes) || value.quotes.length > MAX_QUOTES) return null;
  const quotes = value.quotes.map(readQuote);
  if (quotes.some((q) => q === null)) return null;
  const exchange: Exchange = { id: value.id, question: value.question, quotes: quotes as Quote[], answer: value.answer, status };
  if (Number.isSafeInteger(value.askedAtMs) && (value.askedAtMs as number) >= 0) exchange.askedAtMs = value.askedAtMs as number;
  if (text(value.error)) exchange.error = value.error;
  return exchange;
}

function readConversation(value: unknown): Conversation | null {
  if (!isRecord(value) || typeof value.id !== "string" || !Array.isArray(value.exchanges)) return null;
  if (value.exchanges.length > MAX_EXCHANGES) return null;
  const exchanges = value.exchanges.map(readExchange);
  if (exchanges.some((e) => e === null)) return null;
  const conversation: Conversation = { id: value.id, exchanges: exchanges as Exchange[] };
  if (typeof value.agent === "string") conversation.agent = value.agent;
  return conversation;
}

/** The kept chat of the session, or null when there is none or it cannot be read. */
export function readKeptChat(sessionId: string): ChatState | null {
  const kept = readSessionChat(sessionId);
  if (!isRecord(kept) || !Array.isArray(kept.conversations)) return null;
  if (kept.conversations.length === 0 || kept.conversations.length > MAX_CONVERSATIONS) return null;
  const conversations = kept.conversations.map(readConversation);
  if (conversations.some((c) => c === null)) return null;
  const index = Number.isSafeInteger(kept.activeIndex) ? (kept.activeIndex as number) : 0;
  const state: ChatState = {
    conversations: conversations as Conversation[],
    activeIndex: index >= 0 && index < conversations.length ? index : 0,
  };
  if (typeof kept.agent === "string") state.agent = kept.agent;
  return state;
}

/** What of the state is kept: each conversation's typed exchanges, without cards. */
export function keptForm(state: ChatState): unknown {
  return {
    activeIndex: state.activeIndex,
    ...(state.agent !== undefined ? { agent: state.agent } : {}),
    conversations: state.conversations.map((c) => ({
      id: c.id,
      ...(c.agent !== undefined ? { agent: c.agent } : {}),
      exchanges: c.exchanges
        .filter((e) => e.vyrId === undefined && STATUSES.includes(e.status))
        .map((e) => ({
          id: e.id,
          question: e.question,
          quotes: e.quotes,
          answer: e.answer,
          status: e.status,
          ...(e.askedAtMs !== undefined ? { askedAtMs: e.askedAtMs } : {}),
          ...(e.error !== undefined ? { error: e.error } : {}),
        })),
    })),
  };
}

interface KeptStore {
  getSnapshot(): ChatState;
  subscribe(listener: () => void): () => void;
  update(fn: (s: ChatState) => ChatState): void;
}

/** A store that holds no exchange yet takes the session's kept chat, when there is one. */
export function restoreSessionChat(store: KeptStore, sessionId: string): void {
  if (store.getSnapshot().conversations.some((c) => c.exchanges.length > 0)) return;
  const kept = readKeptChat(sessionId);
  if (kept) store.update(() => kept);
}

const keeping = new WeakMap<object, () => void>();

/** Keeps every change of the store as this session's chat, until another session is kept. */
export function keepSessionChat(store: KeptStore, sessionId: string): void {
  keeping.get(store)?.();
  let timer: number | null = null;
  const write = () => {
    timer = null;
    writeSessionChat(sessionId, keptForm(store.getSnapshot()));
  };
  const unsubscribe = store.subscribe(() => {
    if (timer === null) timer = window.setTimeout(write, KEEP_DELAY_MS);
  });
  // A page going away writes what is still gathering.
  const flush = () => {
    if (timer === null) return;
    window.clearTimeout(timer);
    write();
  };
  window.addEventListener("pagehide", flush);
  write();
  keeping.set(store, () => {
    unsubscribe();
    window.removeEventListener("pagehide", flush);
    if (timer !== null) window.clearTimeout(timer);
  });
}
