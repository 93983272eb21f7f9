import { afterEach, describe, expect, it } from "vitest";
import { FakeNative, settle } from "../test/fakeNative";
import { lengthSample, observeChatLengths } from "./chatLengths";
import { appendExchange, createChatStore, newConversation, updateExchange } from "./chatStore";
import { type Exchange } from "./chatModel";

afterEach(() => FakeNative.uninstall());

const typed = (id: string, over: Partial<Exchange> = {}): Exchange => ({ id, question: "Q?", quotes: [], answer: "", status: "streaming", ...over });

describe("chat length samples", () => {
  it("counts conversations per number of exchanges, ascending", () => {
    expect(lengthSample("try", [{ requested: 2, completed: 1 }, { requested: 0, completed: 0 }, { requested: 2, completed: 2 }])).toEqual({
      version: 1,
      source: "try",
      conversations: 3,
      requested: [{ exchanges: 0, count: 1 }, { exchanges: 2, count: 2 }],
      completed: [{ exchanges: 0, count: 1 }, { exchanges: 1, count: 1 }, { exchanges: 2, count: 1 }],
    });
  });

  it("sends a sample on each change, keeps reset conversations in the totals and counts cards only when answered", async () => {
    const native = new FakeNative().install();
    native.handle("record_chat_lengths", () => null);
    const store = createChatStore();
    const stop = observeChatLengths(store, "overlay");
    const first = store.getSnapshot().conversations[0]!.id;
    store.update((s) => appendExchange(s, first, typed("a")));
    store.update((s) => updateExchange(s, first, "a", { answer: "A.", status: "done" }));
    store.update((s) => appendExchange(s, first, { ...typed("card"), vyrId: "v", answer: "From the call.", status: "done" }));
    // A change that does not alter the counts sends nothing.
    store.update((s) => updateExchange(s, first, "a", { answer: "A!" }));
    store.reset();
    store.update(newConversation);
    await settle();
    await settle();
    const samples = native.callsOf("record_chat_lengths").map((c) => (c.args as { sample: Record<string, unknown> }).sample);
    expect(samples.map((s) => s.sequence)).toEqual(samples.map((_, i) => i + 1));
    expect(samples.at(-1)).toMatchObject({
      source: "overlay",
      conversations: 2,
      requested: [{ exchanges: 0, count: 1 }, { exchanges: 1, count: 1 }],
      completed: [{ exchanges: 0, count: 1 }, { exchanges: 2, count: 1 }],
    });
    expect(samples).toHaveLength(5);
    stop();
  });
});
