// The running memory of a conversation: short statements the native side summarises from older
// exchanges, each backed by a quote of the source it came from. The memory knows which completed
// exchanges it covers by their ids and fingerprints, so a retried or edited exchange cuts it back
// to the part that still holds.
//
// Usage (pure functions; the chat engine runs the pass):
//   const plan = planMemoryPass(conversation, agentId);          // null: no pass now
//   const reply = await invoke("summarize_chat", { requestId, request: plan.request });
//   const memory = acceptMemoryReply(plan, reply, latestConversation);   // null: keep the old one

import { isRecord } from "../lib/validators";
import type { Conversation, ConversationMemory, Exchange, HistoryMessage, MemoryItem, MemorySource } from "./chatModel";
import { exchangeFingerprint, exchangeMessages, isCompleted } from "./chatMessages";

export const MEMORY = {
  keepRecent: 6,
  firstBatch: 3,
  batch: 8,
  batchChars: 8_000,
  retryAfter: 3,
  passChars: 12_000,
  passSources: 80,
  maxItems: 20,
  maxText: 400,
  maxQuote: 600,
  maxTotal: 8_000,
} as const;

export const EARLIER_STATEMENT = "Earlier statement (see the full supporting quote).";

/** How many completed exchanges, from the first, the memory's covered list still matches. */
function matchingPrefix(memory: ConversationMemory, completed: readonly Exchange[]): number {
  let n = 0;
  while (
    n < memory.covered.length &&
    n < completed.length &&
    memory.covered[n] === completed[n]!.id &&
    memory.signature[n] === exchangeFingerprint(completed[n]!)
  ) {
    n += 1;
  }
  return n;
}

/** The memory valid for these completed exchanges: as it is, cut to the part that holds, or none. */
export function validMemory(memory: ConversationMemory | undefined, completed: readonly Exchange[]): ConversationMemory | null {
  if (!memory || memory.covered.length === 0) return null;
  const n = matchingPrefix(memory, completed);
  if (n === memory.covered.length) return memory;
  if (n === 0) return null;
  const kept = new Set(memory.covered.slice(0, n));
  const items = memory.items
    .filter((item) => kept.has(memory.sourceExchanges[item.sourceRef] ?? ""))
    .map((item) => ({ ...item, text: item.quote.length <= MEMORY.maxText ? item.quote : EARLIER_STATEMENT }));
  const refs = new Set(items.map((item) => item.sourceRef));
  const sourceExchanges: Record<string, string> = {};
  for (const ref of refs) sourceExchanges[ref] = memory.sourceExchanges[ref]!;
  return {
    items,
    pendingCatchup: memory.pendingCatchup,
    receipts: memory.receipts.filter((r) => refs.has(r.ref)),
    sourceExchanges,
    covered: memory.covered.slice(0, n),
    signature: memory.signature.slice(0, n),
  };
}

/** The memory items as the context carries them: the user's own first, then newer sources first. */
export function contextMemoryItems(memory: ConversationMemory | null): MemoryItem[] {
  if (!memory) return [];
  const order = (ref: string) => Number(ref.slice(1)) || 0;
  return [...memory.items]
    .sort((a, b) => Number(b.origin === "user") - Number(a.origin === "user") || order(b.sourceRef) - order(a.sourceRef))
    .map((item) => ({ text: item.text, origin: item.origin, sourceRef: item.sourceRef, quote: item.quote }));
}

export interface MemoryRequest {
  previous: MemoryItem[];
  sources: MemorySource[];
  agentId: string | null;
}

export interface MemoryPlan {
  conversationId: string;
  request: MemoryRequest;
  /** What the memory covers once the reply is accepted. */
  covered: string[];
  signature: string[];
  sourceExchanges: Record<string, string>;
  /** The completed-exchange count when planned (the attempt mark). */
  completedCount: number;
}

const sameMessages = (a: readonly HistoryMessage[], b: readonly HistoryMessage[]) =>
  a.length === b.length && a.every((m, i) => m.role === b[i]!.role && m.text === b[i]!.text);

/** The next memory pass of a conversation, or null when none is due. */
export function planMemoryPass(conversation: Conversation, agentId: string | null): MemoryPlan | null {
  const completed = conversation.exchanges.filter(isCompleted);
  const memory = validMemory(conversation.memory, completed);
  const start = memory?.covered.length ?? 0;
  const older = completed.slice(start, Math.max(start, completed.length - MEMORY.keepRecent));
  if (older.length === 0) return null;
  const olderChars = older.reduce((n, e) => n + exchangeMessages(e).reduce((m, x) => m + x.text.length, 0), 0);
  const batch = memory ? MEMORY.batch : MEMORY.firstBatch;
  if (!memory?.pendingCatchup && older.length < batch && olderChars < MEMORY.batchChars) return null;
  if (conversation.memoryAttemptAt !== undefined && completed.length < conversation.memoryAttemptAt + MEMORY.retryAfter) return null;

  const previous: MemoryItem[] = [];
  const sources: MemorySource[] = [];
  const sourceExchanges: Record<string, string> = {};
  let chars = 0;
  let next = 1;
  for (const item of memory?.items ?? []) {
    const receipt = memory!.receipts.find((r) => r.ref === item.sourceRef);
    if (!receipt) continue;
    const ref = `M${next++}`;
    previous.push({ ...item, sourceRef: ref });
    sources.push({ ref, role: receipt.role, text: item.quote });
    sourceExchanges[ref] = memory!.sourceExchanges[item.sourceRef] ?? "";
    chars += item.text.length + item.quote.length * 2;
  }
  const covered = [...(memory?.covered ?? [])];
  const signature = [...(memory?.signature ?? [])];
  let last: HistoryMessage[] | null = null;
  for (const e of older) {
    const messages = exchangeMessages(e).filter((m) => m.text !== "");
    if (last === null || !sameMessages(messages, last)) {
      const size = messages.reduce((n, m) => n + m.text.length, 0);
      if (chars + size > MEMORY.passChars || sources.length + messages.length > MEMORY.passSources) break;
      for (const m of messages) {
        const ref = `M${next++}`;
        sources.push({ ref, role: m.role, text: m.text });
        sourceExchanges[ref] = e.id;
      }
      chars += size;
    }
    last = messages;
    covered.push(e.id);
    signature.push(exchangeFingerprint(e));
  }
  if (covered.length === start) return null;
  return {
    conversationId: conversation.id,
    request: { previous, sources, agentId },
    covered,
    signature,
    sourceExchanges,
    completedCount: completed.length,
  };
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

/** The new memory from a `summarize_chat` reply, or null when the reply or the conversation no longer fits. */
export function acceptMemoryReply(plan: MemoryPlan, reply: unknown, conversation: Conversation): ConversationMemory | null {
  if (!isRecord(reply) || !Array.isArray(reply.items) || reply.items.length > MEMORY.maxItems) return null;
  const completed = conversation.exchanges.filter(isCompleted);
  if (completed.length < plan.covered.length) return null;
  for (let i = 0; i < plan.covered.length; i += 1) {
    if (completed[i]!.id !== plan.covered[i] || exchangeFingerprint(completed[i]!) !== plan.signature[i]) return null;
  }
  const byRef = new Map(plan.request.sources.map((s) => [s.ref, s]));
  const items: MemoryItem[] = [];
  let total = 0;
  for (const raw of reply.items) {
    if (!isRecord(raw)) return null;
    const { text, quote, sourceRef, origin } = raw;
    if (typeof text !== "string" || text.length < 1 || text.length > MEMORY.maxText) return null;
    if (typeof quote !== "string" || quote.length < 1 || quote.length > MEMORY.maxQuote) return null;
    if (typeof sourceRef !== "string" || typeof origin !== "string") return null;
    const source = byRef.get(sourceRef);
    if (!source || source.role !== origin || !collapse(source.text).includes(collapse(quote))) return null;
    total += text.length + quote.length;
    items.push({ text, origin: source.role, sourceRef, quote });
  }
  if (total > MEMORY.maxTotal) return null;
  const refs = new Set(items.map((item) => item.sourceRef));
  const sourceExchanges: Record<string, string> = {};
  for (const ref of refs) sourceExchanges[ref] = plan.sourceExchanges[ref] ?? "";
  return {
    items,
    pendingCatchup: completed.length - plan.covered.length > MEMORY.keepRecent,
    receipts: plan.request.sources.filter((s) => refs.has(s.ref)),
    sourceExchanges,
    covered: plan.covered,
    signature: plan.signature,
  };
}
