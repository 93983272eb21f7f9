import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appendExchange, createChatStore, mergeVyr } from "./chatStore";
import type { Exchange } from "./chatModel";
import type { Vyr } from "./vyrs";
import { keepSessionChat, restoreSessionChat } from "./chatKeep";

const SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const OTHER = "5d1e2f3a-4b5c-4d6e-8f70-9a8b7c6d5e4f";

const typed = (over: Partial<Exchange> = {}): Exchange => ({
  id: "0b5c3f57-1d5f-4f8e-9a53-2f8a8e7b9d10",
  question: "How should I reply?",
  quotes: [{ id: "q-1", speaker: "them", text: "What does it cost?" }],
  answer: "Lead with",
  status: "streaming",
  askedAtMs: 1_700_000_000_000,
  ...over,
});

/** A store with one typed exchange and one card, kept for `SESSION` and written out. */
function keptPage() {
  const store = createChatStore();
  keepSessionChat(store, SESSION);
  const conversation = store.getSnapshot().conversations[0]!.id;
  store.update((s) => appendExchange(s, conversation, typed()));
  const card: Vyr = {
    vyrId: "vyr-1-1", revision: 1, mode: "auto", status: "done", question: "What does it cost?", triggerTurnIds: [],
    answer: "Forty dollars", questionEndMs: 0, createdAtMs: 0, emittedAtMs: 0,
  };
  store.update((s) => mergeVyr(s, card, "What does it cost?", null));
  expect(store.getSnapshot().conversations[0]!.exchanges).toHaveLength(2);
  vi.advanceTimersByTime(1000);
  return store;
}

describe("the session's chat kept across the page going away", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("gives the page shown anew in the session its typed exchanges, without the cards the native side keeps", () => {
    keptPage();
    const fresh = createChatStore();
    restoreSessionChat(fresh, SESSION);
    const exchanges = fresh.getSnapshot().conversations[0]!.exchanges;
    expect(exchanges).toEqual([typed()]);
  });

  it("gives another session's page nothing, and leaves a store that already holds exchanges alone", () => {
    keptPage();
    const other = createChatStore();
    restoreSessionChat(other, OTHER);
    expect(other.getSnapshot().conversations[0]!.exchanges).toEqual([]);
    const busy = createChatStore();
    const id = busy.getSnapshot().conversations[0]!.id;
    busy.update((s) => appendExchange(s, id, typed({ id: "1b4e28ba-2fa1-41d2-883f-0016d3cca427", status: "done" })));
    restoreSessionChat(busy, SESSION);
    expect(busy.getSnapshot().conversations[0]!.exchanges.map((e) => e.id)).toEqual(["1b4e28ba-2fa1-41d2-883f-0016d3cca427"]);
  });

  it.each<[string, unknown]>([
    ["not JSON", "{"],
    ["an exchange without an answer", { conversations: [{ id: "c", exchanges: [{ ...typed(), answer: 5 }] }], activeIndex: 0 }],
    ["an exchange id that is not a UUID", { conversations: [{ id: "c", exchanges: [typed({ id: "e-1" })] }], activeIndex: 0 }],
    ["an unknown status", { conversations: [{ id: "c", exchanges: [{ ...typed(), status: "thinking" }] }], activeIndex: 0 }],
    ["no conversation", { conversations: [], activeIndex: 0 }],
  ])("restores nothing from what it cannot read: %s", (_, chat) => {
    sessionStorage.setItem("vyr.sessionChat", typeof chat === "string" ? chat : JSON.stringify({ sessionId: SESSION, chat }));
    const fresh = createChatStore();
    restoreSessionChat(fresh, SESSION);
    expect(fresh.getSnapshot().conversations[0]!.exchanges).toEqual([]);
  });
});
