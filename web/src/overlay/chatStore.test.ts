// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Vyr } from "./vyrs";
import {
  activeConversation,
  addQuote,
  createChatStore,
  endCallVyrs,
  ensureConversationForAgent,
  initialChatState,
  latestCompletedExchange,
  mergeVyr,
  newConversation,
  removeVyr,
  setAgent,
  settleSession,
} from "./chatStore";
import { cutText, type ChatState, type Exchange } from "./chatModel";
import { vyrRecord } from "../test/vyrFixtures";

const vyr = (over: Partial<Vyr> = {}): Vyr => vyrRecord({ status: "answering", ...over });

const exchanges = (s: ChatState) => s.conversations.flatMap((c) => c.exchanges);

describe("mirroring cards into the chat", () => {
  it("adds nothing for a card without question text or answer, then an exchange once it has an answer", () => {
    let s = setAgent(initialChatState(), "vyr");
    s = mergeVyr(s, vyr(), "", null);
    expect(exchanges(s)).toEqual([]);
    s = mergeVyr(s, vyr({ revision: 2, answer: "Ten euros." }), "", null);
    expect(exchanges(s)).toMatchObject([{ vyrId: "vyr-1-1", answer: "Ten euros.", quotes: [], status: "streaming", question: "" }]);
  });

  it.each([
    ["suggested", "suggested"],
    ["done", "done"],
    ["error", "error"],
    ["cancelled", "stopped"],
    ["detecting", "streaming"],
    ["dismissed", "streaming"],
  ] as const)("a card %s reads as %s", (vyrState, status) => {
    let s = mergeVyr(initialChatState(), vyr(), "Price?", null);
    s = mergeVyr(s, vyr({ status: vyrState, revision: 2 }), "Price?", null);
    expect(exchanges(s)[0]!.status).toBe(status);
  });

  it("replaces the retried card's exchange instead of adding a second, keeping the quote id", () => {
    let s = mergeVyr(initialChatState(), vyr({ status: "error", error: "Failed." }), "Price?", null);
    const quoteId = exchanges(s)[0]!.quotes[0]!.id;
    s = mergeVyr(s, vyr({ vyrId: "vyr-1-2", status: "answering", answer: "Ten" }), "What's the price?", "vyr-1-1");
    expect(exchanges(s)).toHaveLength(1);
    expect(exchanges(s)[0]).toMatchObject({ vyrId: "vyr-1-2", answer: "Ten", error: undefined });
    expect(exchanges(s)[0]!.quotes).toEqual([{ id: quoteId, speaker: "them", text: "What's the price?" }]);
  });

  it("lets a card's own exchange win over the exchange of the card answered again", () => {
    let s = mergeVyr(initialChatState(), vyr({ status: "error", error: "Failed." }), "Price?", null);
    s = mergeVyr(s, vyr({ vyrId: "vyr-1-2", status: "answering", answer: "Ten" }), "Delivery?", null);
    s = mergeVyr(s, vyr({ vyrId: "vyr-1-2", status: "cancelled", answer: "Ten", revision: 2 }), "Delivery?", "vyr-1-1");
    expect(exchanges(s).map((e) => [e.vyrId, e.status])).toEqual([
      ["vyr-1-1", "error"],
      ["vyr-1-2", "stopped"],
    ]);
  });

  it("leaves the state object alone when nothing shown changes", () => {
    const s = mergeVyr(initialChatState(), vyr({ answer: "Ten" }), "Price?", null);
    expect(mergeVyr(s, vyr({ answer: "Ten", revision: 5 }), "Price?", null)).toBe(s);
  });

  it("cuts mirrored answers to 8,000 characters and removes every exchange of a dismissed card", () => {
    let s = mergeVyr(initialChatState(), vyr({ answer: "x".repeat(9000) }), "Q", null);
    expect(exchanges(s)[0]!.answer).toHaveLength(8000);
    s = newConversation(s);
    s = mergeVyr(s, vyr({ vyrId: "vyr-1-9", answer: "other" }), "", null);
    s = removeVyr(s, "vyr-1-1");
    expect(exchanges(s).map((e) => e.vyrId)).toEqual(["vyr-1-9"]);
  });

  it("appends a card to a conversation of the store's agent", () => {
    let s = setAgent(initialChatState(), "agent-a");
    s = { ...s, conversations: [{ ...s.conversations[0]!, exchanges: [{ id: "e", question: "hi", quotes: [], answer: "hello", status: "done" }] }] };
    s = ensureConversationForAgent(s, "agent-b");
    expect(s.conversations).toHaveLength(2);
    expect(activeConversation(s).agent).toBe("agent-b");
    s = mergeVyr(s, vyr({ answer: "Ten" }), "Price?", null);
    expect(activeConversation(s).exchanges).toHaveLength(1);
    expect(s.conversations[0]!.exchanges).toHaveLength(1);
  });
});

describe("the end of a session", () => {
  const typed = (status: Exchange["status"], answer: string): Exchange => ({ id: `typed-${status}`, question: "Why?", quotes: [], answer, status });
  function earlierSession(): ChatState {
    let s = mergeVyr(initialChatState(), vyr({ status: "suggested" }), "Price?", null);
    s = mergeVyr(s, vyr({ vyrId: "vyr-1-2", status: "answering", answer: "Ten" }), "Plans?", null);
    const c = s.conversations[0]!;
    return { ...s, conversations: [{ ...c, exchanges: [...c.exchanges, typed("streaming", "Because"), typed("done", "Done.")] }] };
  }

  it("keeps the cards' exchanges as they were, answered by no later card of the same id", () => {
    let s = endCallVyrs(earlierSession());
    expect(exchanges(s).map((e) => [e.vyrId, e.status, e.callEnded])).toEqual([
      ["vyr-1-1", "suggested", true],
      ["vyr-1-2", "stopped", true],
      [undefined, "streaming", undefined],
      [undefined, "done", undefined],
    ]);
    expect(exchanges(s)[1]).toMatchObject({ answer: "Ten", vyrStatus: "cancelled" });
    // A card of a later session never takes an ended exchange, nor removes it.
    s = mergeVyr(s, vyr({ vyrId: "vyr-2-1", mode: "manual", status: "done", answer: "Yes." }), "Trial?", "vyr-1-1");
    s = mergeVyr(s, vyr({ vyrId: "vyr-1-2", revision: 9, status: "done", answer: "Other." }), "Other?", null);
    s = removeVyr(s, "vyr-1-1");
    expect(exchanges(s).map((e) => [e.vyrId, e.quotes[0]?.text ?? e.question, e.answer])).toEqual([
      ["vyr-1-1", "Price?", ""],
      ["vyr-1-2", "Plans?", "Ten"],
      [undefined, "Why?", "Because"],
      [undefined, "Why?", "Done."],
      ["vyr-2-1", "Trial?", "Yes."],
      ["vyr-1-2", "Other?", "Other."],
    ]);
    expect(endCallVyrs(s).conversations[0]!.exchanges.slice(0, 4)).toEqual(s.conversations[0]!.exchanges.slice(0, 4));
  });

  it("settles a typed answer left streaming as stopped with what it wrote, and changes a settled state no more", () => {
    const s = settleSession(earlierSession());
    expect(exchanges(s).map((e) => e.status)).toEqual(["suggested", "stopped", "stopped", "done"]);
    expect(exchanges(s)[2]!.answer).toBe("Because");
    expect(settleSession(s)).toBe(s);
  });
});

describe("conversations", () => {
  it("reuses an empty last conversation and replaces it when its agent differs", () => {
    let s = setAgent(initialChatState(), "a");
    const id = s.conversations[0]!.id;
    expect(s.conversations).toHaveLength(1);
    expect(s.conversations[0]).toEqual({ id, exchanges: [], agent: "a" });
    expect(newConversation(s)).toBe(s);
    s = setAgent(s, "b");
    expect(s.conversations).toEqual([{ id, exchanges: [], agent: "b" }]);
  });

  it.each<[string, Exchange["status"][], string | null]>([
    ["streaming newest", ["done", "streaming"], null],
    ["done before an error", ["done", "error"], "0"],
    ["stopped newest", ["done", "stopped"], "1"],
    ["none", [], null],
  ])("latest completed exchange: %s", (_, statuses, expected) => {
    const conversation = {
      id: "c",
      exchanges: statuses.map((status, i) => ({ id: String(i), question: "q", quotes: [], answer: "a", status })),
    };
    expect(latestCompletedExchange(conversation)?.id ?? null).toBe(expected);
  });

  it("adds a quote once, trimmed and cut, and never an empty one", () => {
    let quotes = addQuote([], "  How much?  ");
    quotes = addQuote(quotes, "How much?");
    quotes = addQuote(quotes, "   ");
    expect(quotes.map((q) => q.text)).toEqual(["How much?"]);
    expect(addQuote([], "y".repeat(2500))[0]!.text).toHaveLength(2000);
  });

  it("never cuts a surrogate pair in half", () => {
    expect(cutText("ab😀", 3)).toBe("ab");
    expect(cutText("ab😀", 4)).toBe("ab😀");
  });

  it("notifies listeners only when the state object changes, and resets to one empty conversation", () => {
    const store = createChatStore();
    let calls = 0;
    store.subscribe(() => (calls += 1));
    store.update((s) => s);
    expect(calls).toBe(0);
    store.update((s) => mergeVyr(s, vyr({ answer: "x" }), "q", null));
    expect(calls).toBe(1);
    store.reset();
    expect(exchanges(store.getSnapshot())).toEqual([]);
  });
});
