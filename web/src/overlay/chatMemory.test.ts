// @vitest-environment node
import { describe, expect, it } from "vitest";
import { buildContext } from "./chatContext";
import { exchangeFingerprint } from "./chatMessages";
import { acceptMemoryReply, contextMemoryItems, EARLIER_STATEMENT, planMemoryPass, validMemory } from "./chatMemory";
import type { Conversation, ConversationMemory, Exchange } from "./chatModel";

function exchange(id: string, over: Partial<Exchange> = {}): Exchange {
  return { id, question: `Question ${id}?`, quotes: [], answer: `Answer ${id}.`, status: "done", ...over };
}
const conversation = (exchanges: Exchange[], over: Partial<Conversation> = {}): Conversation => ({ id: "c", exchanges, ...over });
const numbered = (count: number, over: Partial<Exchange> = {}) => Array.from({ length: count }, (_, i) => exchange(`x${i + 1}`, over));

/** A memory that covers the given exchanges with one item per exchange, quoting its answer. */
function memoryOf(covered: Exchange[]): ConversationMemory {
  const items = covered.map((e, i) => ({ text: `Said ${e.id}`, origin: "assistant" as const, sourceRef: `M${i + 1}`, quote: e.answer }));
  return {
    items,
    pendingCatchup: false,
    receipts: items.map((item) => ({ ref: item.sourceRef, role: "assistant" as const, text: item.quote })),
    sourceExchanges: Object.fromEntries(covered.map((e, i) => [`M${i + 1}`, e.id])),
    covered: covered.map((e) => e.id),
    signature: covered.map(exchangeFingerprint),
  };
}

describe("exchange fingerprint", () => {
  it("hashes the exchange's JSON by FNV-1a and the multiply-xor hash", () => {
    // Reference value computed independently over the same JSON's UTF-16 code units.
    expect(exchangeFingerprint(exchange("fixed", { question: "Q?", answer: "A." }))).toBe("3932271639:2654058811");
  });
});

describe("valid memory", () => {
  const all = numbered(4);
  const memory = memoryOf(all.slice(0, 3));

  it.each<[string, Exchange[], string[] | null]>([
    ["all covered exchanges unchanged", all, ["x1", "x2", "x3"]],
    ["the first exchange changed", [{ ...all[0]!, answer: "Other." }, ...all.slice(1)], null],
    ["the second exchange was retried", [all[0]!, { ...all[1]!, answer: "Retried." }, ...all.slice(2)], ["x1"]],
  ])("%s", (_, completed, covered) => {
    expect(validMemory(memory, completed)?.covered ?? null).toEqual(covered);
  });

  it("keeps a cut memory's items as their quotes, or a placeholder for long quotes", () => {
    const long = exchange("x1", { answer: "L".repeat(401) });
    const mem = memoryOf([long, all[1]!]);
    const cut = validMemory(mem, [long, { ...all[1]!, answer: "changed" }])!;
    expect(cut.items).toEqual([{ text: EARLIER_STATEMENT, origin: "assistant", sourceRef: "M1", quote: long.answer }]);
    expect(cut.receipts.map((r) => r.ref)).toEqual(["M1"]);
    expect(cut.signature).toEqual([exchangeFingerprint(long)]);
  });

  it("carries the user's items first, then the newer sources, into the context", () => {
    const mem = memoryOf(all.slice(0, 3));
    mem.items[0]!.origin = "user";
    expect(contextMemoryItems(mem).map((i) => i.sourceRef)).toEqual(["M1", "M3", "M2"]);
    const context = buildContext([...all], exchange("now"), mem);
    expect(context.memory).toHaveLength(3);
    // The covered exchanges are left out of the recent part.
    expect(context.recent.map((m) => m.text)).toEqual(["Question x4?", "Answer x4."]);
  });
});

describe("planning a memory pass", () => {
  it.each<[string, Conversation, string[] | null]>([
    ["eight exchanges leave two older ones: too few to start", conversation(numbered(8)), null],
    ["nine exchanges leave three older ones", conversation(numbered(9)), ["x1", "x2", "x3"]],
    ["older exchanges of 8,000 characters start at once", conversation(numbered(7, { answer: "a".repeat(8000) })), ["x1"]],
    ["a pending catch-up goes on with one older exchange", conversation(numbered(8), { memory: { ...memoryOf(numbered(1)), pendingCatchup: true } }), ["x1", "x2"]],
    ["without a catch-up one older exchange waits", conversation(numbered(8), { memory: memoryOf(numbered(1)) }), null],
    ["a failed attempt waits for three more exchanges", conversation(numbered(11), { memoryAttemptAt: 9 }), null],
    ["three more exchanges after a failed attempt", conversation(numbered(12), { memoryAttemptAt: 9 }), ["x1", "x2", "x3", "x4", "x5", "x6"]],
    ["unfinished exchanges do not count", conversation([...numbered(9, { status: "error" })]), null],
  ])("%s", (_, c, covered) => {
    expect(planMemoryPass(c, null)?.covered ?? null).toEqual(covered);
  });

  it("continues after the memory in batches of 8, resending the memory's items as sources", () => {
    const all = numbered(17);
    const memory = memoryOf(all.slice(0, 3));
    const plan = planMemoryPass(conversation(all, { memory }), "agent-1")!;
    expect(plan.covered).toEqual(all.slice(0, 11).map((e) => e.id));
    expect(plan.request.agentId).toBe("agent-1");
    expect(plan.request.previous.map((p) => p.sourceRef)).toEqual(["M1", "M2", "M3"]);
    expect(plan.request.sources.slice(0, 3)).toEqual(memory.items.map((item, i) => ({ ref: `M${i + 1}`, role: "assistant", text: item.quote })));
    expect(plan.request.sources[3]).toEqual({ ref: "M4", role: "user", text: "Question x4?" });
    expect(plan.request.sources).toHaveLength(3 + 16);
    // Seven older exchanges after the memory are not yet a batch of eight.
    expect(planMemoryPass(conversation(all.slice(0, 16), { memory }), null)).toBeNull();
  });

  it("stops before 12,000 characters of sources", () => {
    const big = numbered(10, { answer: "b".repeat(5000) });
    const plan = planMemoryPass(conversation(big), null)!;
    expect(plan.covered).toEqual(["x1", "x2"]);
    expect(plan.request.sources.reduce((n, s) => n + s.text.length, 0)).toBeLessThanOrEqual(12_000);
  });

  it("covers two identical consecutive exchanges but sends their sources once", () => {
    const same = { question: "Same?", answer: "Same." };
    const list = [exchange("a", same), exchange("b", same), ...numbered(7)];
    const plan = planMemoryPass(conversation(list), null)!;
    expect(plan.covered).toEqual(["a", "b", "x1"]);
    expect(plan.request.sources.map((s) => s.text)).toEqual(["Same?", "Same.", "Question x1?", "Answer x1."]);
  });
});

describe("accepting a memory reply", () => {
  const list = numbered(9);
  const c = conversation(list);
  const plan = planMemoryPass(c, null)!;
  const item = { text: "They asked about x1.", origin: "user", sourceRef: "M1", quote: "Question   x1?" };

  it("takes items whose quote is in their source, white space collapsed", () => {
    const memory = acceptMemoryReply(plan, { items: [item] }, c)!;
    expect(memory.items).toEqual([{ ...item, origin: "user" }]);
    expect(memory.covered).toEqual(["x1", "x2", "x3"]);
    expect(memory.receipts).toEqual([{ ref: "M1", role: "user", text: "Question x1?" }]);
    expect(memory.sourceExchanges).toEqual({ M1: "x1" });
    expect(memory.pendingCatchup).toBe(false);
  });

  it.each<[string, unknown]>([
    ["a quote not found in its source", { items: [{ ...item, quote: "Question x2?" }] }],
    ["an origin that is not the source's role", { items: [{ ...item, origin: "assistant" }] }],
    ["an unknown source", { items: [{ ...item, sourceRef: "M99" }] }],
    ["an empty text", { items: [{ ...item, text: "" }] }],
    ["a text over 400 characters", { items: [{ ...item, text: "t".repeat(401) }] }],
    ["more than 20 items", { items: Array.from({ length: 21 }, () => item) }],
    ["no item list", { memory: [] }],
  ])("refuses %s", (_, reply) => {
    expect(acceptMemoryReply(plan, reply, c)).toBeNull();
  });

  it("refuses a reply once a covered exchange has changed", () => {
    const changed = conversation([{ ...list[0]!, answer: "Edited." }, ...list.slice(1)]);
    expect(acceptMemoryReply(plan, { items: [item] }, changed)).toBeNull();
  });
});
