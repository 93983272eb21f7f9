// The assistant's chat conversations, shared by the overlay, the shortcut actions and sign-out.
// Cards that carry a question or an answer are mirrored into the thread as exchanges "from the
// call", so cards and chat read as one conversation.
//
// Usage:
//   const state = useSyncExternalStore(overlayChatStore.subscribe, overlayChatStore.getSnapshot);
//   overlayChatStore.update((s) => mergeVyr(s, card, questionText, retryOf));
//
// Every operation is a pure function from state to state; `update` notifies listeners only when
// the function returns a different object.

import { createStore, type Store } from "../lib/store";
import { BUILT_IN_AGENT_ID } from "../lib/storage";
import {
  cutText,
  MAX_MIRRORED_ANSWER,
  MAX_QUOTE,
  newId,
  type ChatState,
  type Conversation,
  type Exchange,
  type ExchangeStatus,
  type Quote,
  type QuoteSpeaker,
} from "./chatModel";
import type { Vyr, VyrState } from "./vyrs";

export function initialChatState(): ChatState {
  return { conversations: [{ id: newId(), exchanges: [] }], activeIndex: 0 };
}

export function activeConversation(state: ChatState): Conversation {
  return state.conversations[state.activeIndex] ?? state.conversations[0]!;
}

const agentMatches = (conversation: Conversation, agent: string | undefined) =>
  conversation.agent === undefined || conversation.agent === agent;

export function newConversation(state: ChatState): ChatState {
  const last = state.conversations[state.conversations.length - 1]!;
  const lastIndex = state.conversations.length - 1;
  if (last.exchanges.length === 0) {
    if (last.agent === state.agent) {
      return state.activeIndex === lastIndex ? state : { ...state, activeIndex: lastIndex };
    }
    const fresh: Conversation = { id: last.id, exchanges: [] };
    if (state.agent !== undefined) fresh.agent = state.agent;
    return { ...state, conversations: [...state.conversations.slice(0, -1), fresh], activeIndex: lastIndex };
  }
  const fresh: Conversation = { id: newId(), exchanges: [] };
  if (state.agent !== undefined) fresh.agent = state.agent;
  return { ...state, conversations: [...state.conversations, fresh], activeIndex: state.conversations.length };
}

export function setAgent(state: ChatState, agent: string): ChatState {
  if (state.agent === agent) return state;
  return newConversation({ ...state, agent });
}

export function ensureConversationForAgent(state: ChatState, agent: string): ChatState {
  if (agentMatches(activeConversation(state), agent)) return state;
  return newConversation({ ...state, agent });
}

export function moveActive(state: ChatState, step: -1 | 1): ChatState {
  const index = Math.min(state.conversations.length - 1, Math.max(0, state.activeIndex + step));
  return index === state.activeIndex ? state : { ...state, activeIndex: index };
}

export function mapConversation(state: ChatState, id: string, fn: (c: Conversation) => Conversation): ChatState {
  let changed = false;
  const conversations = state.conversations.map((c) => {
    if (c.id !== id) return c;
    const next = fn(c);
    if (next !== c) changed = true;
    return next;
  });
  return changed ? { ...state, conversations } : state;
}

export function appendExchange(state: ChatState, conversationId: string, exchange: Exchange): ChatState {
  return mapConversation(state, conversationId, (c) => ({ ...c, exchanges: [...c.exchanges, exchange] }));
}

export function updateExchange(
  state: ChatState,
  conversationId: string,
  exchangeId: string,
  change: Partial<Exchange> | ((e: Exchange) => Exchange),
): ChatState {
  return mapConversation(state, conversationId, (c) => {
    const at = c.exchanges.findIndex((e) => e.id === exchangeId);
    if (at < 0) return c;
    const old = c.exchanges[at]!;
    const next = typeof change === "function" ? change(old) : { ...old, ...change };
    if (next === old) return c;
    const exchanges = [...c.exchanges];
    exchanges[at] = next;
    return { ...c, exchanges };
  });
}

/**
 * A quote list with `text` added (a "them" quote unless told otherwise), unless it is empty or a
 * quote with the same text and speaker is already there.
 */
export function addQuote(quotes: readonly Quote[], text: string, speaker: QuoteSpeaker | undefined = "them"): readonly Quote[] {
  const cut = cutText(text.trim(), MAX_QUOTE).trim();
  if (cut === "" || quotes.some((q) => q.speaker === speaker && q.text === cut)) return quotes;
  const quote: Quote = { id: newId(), text: cut };
  if (speaker !== undefined) quote.speaker = speaker;
  return [...quotes, quote];
}

/** How a card's state reads on its chat exchange. */
export function exchangeStatusOf(status: VyrState): ExchangeStatus {
  switch (status) {
    case "suggested":
      return "suggested";
    case "done":
      return "done";
    case "error":
      return "error";
    case "cancelled":
      return "stopped";
    default:
      return "streaming";
  }
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Chooses (or starts) the conversation for the store's agent and makes it active. */
function conversationForAgent(state: ChatState): ChatState {
  if (agentMatches(activeConversation(state), state.agent)) return state;
  for (let i = state.conversations.length - 1; i >= 0; i -= 1) {
    if (agentMatches(state.conversations[i]!, state.agent)) return { ...state, activeIndex: i };
  }
  return newConversation(state);
}

/**
 * Mirrors a card into the thread: updates the exchange of the card (or of the card it retried),
 * or appends a new one once there is a question or an answer to show.
 */
export function mergeVyr(state: ChatState, vyr: Vyr, questionText: string, retryOf: string | null): ChatState {
  const answer = cutText(vyr.answer, MAX_MIRRORED_ANSWER);
  const status = exchangeStatusOf(vyr.status);
  // The exchanges of an ended run's cards belong to no card any more.
  const holding = (vyrId: string) => {
    for (const conversation of state.conversations) {
      const found = conversation.exchanges.find((e) => e.vyrId === vyrId && !e.callEnded);
      if (found) return { conversation, found };
    }
    return null;
  };
  // The card's own exchange wins over the one of the card it answers again.
  const held = holding(vyr.vyrId) ?? (retryOf !== null ? holding(retryOf) : null);
  if (held) {
    const { conversation, found } = held;
    let quotes = found.quotes;
    if (questionText !== "") {
      const first: Quote = { id: found.quotes[0]?.id ?? newId(), speaker: "them", text: questionText };
      quotes = [first, ...found.quotes.slice(1)];
    }
    const unchanged =
      found.vyrId === vyr.vyrId &&
      found.answer === answer &&
      found.status === status &&
      found.vyrStatus === vyr.status &&
      found.error === vyr.error &&
      sameJson(found.knowledge, vyr.knowledge) &&
      sameJson(found.citations, vyr.citations) &&
      found.quotes[0]?.text === quotes[0]?.text;
    if (unchanged) return state;
    return updateExchange(state, conversation.id, found.id, (e) => {
      const next: Exchange = { ...e, vyrId: vyr.vyrId, vyrStatus: vyr.status, vyrMode: vyr.mode, quotes, answer, status };
      next.error = vyr.error;
      next.knowledge = vyr.knowledge;
      next.citations = vyr.citations;
      return next;
    });
  }
  if (questionText === "" && answer === "") return state;
  const chosen = conversationForAgent(state);
  const exchange: Exchange = {
    id: newId(),
    question: "",
    quotes: questionText === "" ? [] : [{ id: newId(), speaker: "them", text: questionText }],
    answer,
    status,
    vyrId: vyr.vyrId,
    vyrStatus: vyr.status,
    vyrMode: vyr.mode,
  };
  if (vyr.error !== undefined) exchange.error = vyr.error;
  if (vyr.knowledge !== undefined) exchange.knowledge = vyr.knowledge;
  if (vyr.citations !== undefined) exchange.citations = vyr.citations;
  return appendExchange(chosen, activeConversation(chosen).id, exchange);
}

/** Removes every exchange mirrored from the card from all conversations; those of an ended run stay. */
export function removeVyr(state: ChatState, vyrId: string): ChatState {
  const mirrored = (e: Exchange) => e.vyrId === vyrId && !e.callEnded;
  let changed = false;
  const conversations = state.conversations.map((c) => {
    if (!c.exchanges.some(mirrored)) return c;
    changed = true;
    return { ...c, exchanges: c.exchanges.filter((e) => !mirrored(e)) };
  });
  return changed ? { ...state, conversations } : state;
}

function mapExchanges(state: ChatState, fn: (e: Exchange) => Exchange): ChatState {
  let changed = false;
  const conversations = state.conversations.map((c) => {
    const exchanges = c.exchanges.map(fn);
    if (exchanges.every((e, i) => e === c.exchanges[i])) return c;
    changed = true;
    return { ...c, exchanges };
  });
  return changed ? { ...state, conversations } : state;
}

/**
 * The cards' listening run ended (a new run started, or the session ended): their exchanges stay
 * in the thread as they were, kept from their cards (no card answers or changes them again), and
 * one still being written reads as stopped.
 */
export function endCallVyrs(state: ChatState): ChatState {
  return mapExchanges(state, (e) => {
    if (e.vyrId === undefined || e.callEnded) return e;
    if (e.status !== "streaming") return { ...e, callEnded: true };
    return { ...e, callEnded: true, status: "stopped", vyrStatus: "cancelled" };
  });
}

/**
 * What an earlier session leaves once its runs are over: the cards' exchanges end, and a typed
 * answer still marked as streaming (its run is gone) reads as stopped with what it wrote.
 */
export function settleSession(state: ChatState): ChatState {
  return mapExchanges(endCallVyrs(state), (e) =>
    e.status === "streaming" && e.vyrId === undefined ? { ...e, status: "stopped", preparingContext: false } : e,
  );
}

/** The newest finished exchange with an answer, unless an answer is still streaming after it. */
export function latestCompletedExchange(conversation: Conversation): Exchange | null {
  for (let i = conversation.exchanges.length - 1; i >= 0; i -= 1) {
    const e = conversation.exchanges[i]!;
    if (e.status === "streaming") return null;
    if ((e.status === "done" || e.status === "stopped") && e.answer.trim() !== "") return e;
  }
  return null;
}

/** Whether a typed question (not a card) is streaming in the active conversation. */
export function typedQuestionStreaming(state: ChatState): boolean {
  return activeConversation(state).exchanges.some((e) => e.status === "streaming" && e.vyrId === undefined);
}

// ---- The store object ----------------------------------------------------------------------

export interface ChatStore extends Store<ChatState> {
  reset(): void;
}

export function createChatStore(initial: ChatState = initialChatState()): ChatStore {
  const store = createStore(initial);
  return {
    ...store,
    reset() {
      store.update(() => initialChatState());
    },
  };
}

/** The overlay's store; it outlives the page and is reset on sign-out. */
export const overlayChatStore = createChatStore();

/** The agent key of a session: the agent's id, or the built-in agent's key. */
export function composeAgentKey(agentId: string | null): string {
  return agentId ?? BUILT_IN_AGENT_ID;
}
