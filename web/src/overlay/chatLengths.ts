// Conversation-length statistics for the program's metrics: how many conversations had how many
// requested and completed exchanges, per chat surface ("overlay", or "try" for an agent's try
// panel). Conversations that leave a store (or all of them when it is reset) are kept in the
// source's totals, so a sample always carries everything counted since the page loaded.
//
// Usage:
//   const stop = observeChatLengths(overlayChatStore, "overlay");   // desktop build only
//
// Samples go out with `record_chat_lengths`, one call at a time, only when they changed.

import { invoke } from "../lib/bridge";
import type { ChatState, Conversation } from "./chatModel";
import type { ChatStore } from "./chatStore";

export type LengthSource = "overlay" | "try";

export interface LengthEntry {
  exchanges: number;
  count: number;
}

export interface LengthSample {
  version: 1;
  sequence: number;
  source: LengthSource;
  conversations: number;
  requested: LengthEntry[];
  completed: LengthEntry[];
}

/** The exchanges of a conversation counted so far: typed requests, and completed answers. */
export interface Seen {
  requested: Set<string>;
  completed: Set<string>;
}

/** Adds a conversation's exchanges to what was seen of it; each exchange counts once. */
export function noteConversation(seen: Seen, c: Conversation): void {
  for (const e of c.exchanges) {
    if (e.vyrId === undefined) seen.requested.add(e.id);
    if ((e.status === "done" || e.status === "stopped") && e.answer.trim() !== "") seen.completed.add(e.id);
  }
}

function histogram(counts: readonly number[]): LengthEntry[] {
  const by = new Map<number, number>();
  for (const n of counts) by.set(n, (by.get(n) ?? 0) + 1);
  return [...by.entries()].sort((a, b) => a[0] - b[0]).map(([exchanges, count]) => ({ exchanges, count }));
}

/** The sample body (without its sequence) for retired and live conversations' counts. */
export function lengthSample(source: LengthSource, counted: readonly { requested: number; completed: number }[]): Omit<LengthSample, "sequence"> {
  return {
    version: 1,
    source,
    conversations: counted.length,
    requested: histogram(counted.map((c) => c.requested)),
    completed: histogram(counted.map((c) => c.completed)),
  };
}

// One call at a time for the whole page; the sequence counts the samples of the page load.
let sequence = 0;
let chain: Promise<unknown> = Promise.resolve();

/** Observes a store's conversations until the returned function is called (which retires them all). */
export function observeChatLengths(store: ChatStore, source: LengthSource): () => void {
  const live = new Map<string, Seen>();
  const retired: { requested: number; completed: number }[] = [];
  let last = "";

  const retire = (id: string) => {
    const seen = live.get(id)!;
    retired.push({ requested: seen.requested.size, completed: seen.completed.size });
    live.delete(id);
  };

  const observe = (state: ChatState) => {
    const present = new Set(state.conversations.map((c) => c.id));
    for (const id of [...live.keys()]) if (!present.has(id)) retire(id);
    for (const c of state.conversations) {
      let seen = live.get(c.id);
      if (!seen) live.set(c.id, (seen = { requested: new Set(), completed: new Set() }));
      noteConversation(seen, c);
    }
    send();
  };

  const send = () => {
    const counted = [...retired, ...[...live.values()].map((s) => ({ requested: s.requested.size, completed: s.completed.size }))];
    const body = lengthSample(source, counted);
    const text = JSON.stringify(body);
    if (text === last) return;
    last = text;
    chain = chain.then(() => invoke("record_chat_lengths", { sample: { ...body, sequence: ++sequence } }).catch(() => {}));
  };

  observe(store.getSnapshot());
  const unsubscribe = store.subscribe(() => observe(store.getSnapshot()));
  return () => {
    unsubscribe();
    for (const id of [...live.keys()]) retire(id);
    send();
  };
}
