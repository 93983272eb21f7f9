import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeNative, settle } from "../test/fakeNative";
import { cancelMemoryPasses, createChatEngine, enterSessionChat } from "./chatEngine";
import { activeConversation, createChatStore, type ChatStore } from "./chatStore";
import { CONTEXT_FAILED } from "./transcriptContext";

const MEMORY_POLICY = { version: 1, enabled: true, memoryEnabled: true };
const CONTEXT = {
  version: 1,
  truncated: false,
  recent: [{ turnId: "s1:t4", speaker: "Them", text: "The budget is 40k.", isFinal: true, startMs: 1000, endMs: 2000 }],
  earlier: [],
};

async function settleAll() {
  for (let i = 0; i < 4; i += 1) await settle();
}

let native: FakeNative;
let store: ChatStore;
let engine: ReturnType<typeof createChatEngine>;
beforeEach(() => {
  native = new FakeNative().install();
  native
    .handle("send_chat", () => null)
    .handle("cancel_chat", () => null)
    .handle("cancel_chat_memory", () => null)
    .handle("record_chat_exchange", () => null);
  store = createChatStore();
  engine = createChatEngine(store);
});
afterEach(() => {
  engine.stop();
  cancelMemoryPasses();
  FakeNative.uninstall();
});

type Args = Record<string, unknown>;
const sendCalls = () => native.callsOf("send_chat").map((c) => c.args as Args);

/** Answers the latest `send_chat` call with metadata, one delta and done. */
function answer(text: string, context: unknown = MEMORY_POLICY) {
  const call = sendCalls().at(-1)!;
  const channel = Number(String(call.onEvent).split(":")[1]);
  native.send(channel, { index: 0, message: { kind: "metadata", context } });
  native.send(channel, { index: 1, message: { kind: "delta", text } });
  native.send(channel, { index: 2, message: { kind: "done" } });
}

describe("transcript context for a question", () => {
  it("reads the excerpts first and sends them with the question", async () => {
    native.handle("get_chat_transcript_context", () => CONTEXT);
    expect(engine.send({ question: "What is the budget for Q3?", quotes: [], agentKey: "vyr", transcriptContext: true })).toBe(true);
    expect(activeConversation(store.getSnapshot()).exchanges[0]!.preparingContext).toBe(true);
    await settleAll();
    expect(native.callsOf("get_chat_transcript_context")[0]!.args).toEqual({ query: "What is the budget for Q3?" });
    expect(sendCalls()[0]!.transcriptContext).toEqual(CONTEXT);
    const e = activeConversation(store.getSnapshot()).exchanges[0]!;
    expect([e.preparingContext, e.contextPrepared, e.transcriptContext]).toEqual([false, true, CONTEXT]);
  });

  it.each<[string, () => unknown]>([
    ["an unusable reply", () => ({ version: 2 })],
    ["a failed call", () => Promise.reject("Listening is not running.")],
  ])("ends the question on %s without asking the server", async (_, reply) => {
    native.handle("get_chat_transcript_context", reply);
    engine.send({ question: "Budget?", quotes: [], agentKey: "vyr", transcriptContext: true });
    await settleAll();
    expect(sendCalls()).toHaveLength(0);
    const e = activeConversation(store.getSnapshot()).exchanges[0]!;
    expect([e.status, e.error, e.preparingContext]).toEqual(["error", CONTEXT_FAILED, false]);
    // Retrying reads the context again, and a null reply means no excerpts.
    native.handle("get_chat_transcript_context", () => null);
    expect(engine.retry(e.id, "vyr")).toBe(true);
    await settleAll();
    expect(native.callsOf("get_chat_transcript_context")).toHaveLength(2);
    expect(sendCalls()[0]!.transcriptContext).toBeUndefined();
  });
});

describe("conversation memory", () => {
  it("summarises older exchanges after an answer and carries the memory in the next context", async () => {
    native.handle("summarize_chat", (args) => {
      const request = args.request as { sources: { ref: string; text: string }[] };
      const first = request.sources[0]!;
      return { items: [{ text: "They asked about topic 1.", origin: "user", sourceRef: first.ref, quote: first.text }] };
    });
    for (let i = 1; i <= 9; i += 1) {
      expect(engine.send({ question: `Topic ${i}?`, quotes: [], agentKey: "agent-7" })).toBe(true);
      await settleAll();
      answer(`Answer ${i}.`);
      await settleAll();
    }
    const passes = native.callsOf("summarize_chat");
    expect(passes).toHaveLength(1);
    const request = (passes[0]!.args as Args).request as { previous: unknown[]; sources: { ref: string; role: string; text: string }[]; agentId: string };
    expect(request.agentId).toBe("agent-7");
    expect(request.previous).toEqual([]);
    expect(request.sources.map((s) => s.text)).toEqual(["Topic 1?", "Answer 1.", "Topic 2?", "Answer 2.", "Topic 3?", "Answer 3."]);
    const conversation = activeConversation(store.getSnapshot());
    expect(conversation.memory?.covered).toEqual(conversation.exchanges.slice(0, 3).map((e) => e.id));
    expect(conversation.memoryAttemptAt).toBeUndefined();

    engine.send({ question: "Topic 10?", quotes: [], agentKey: "agent-7" });
    await settleAll();
    const context = sendCalls().at(-1)!.context as { memory: unknown[]; recent: { text: string }[] };
    expect(context.memory).toEqual([{ text: "They asked about topic 1.", origin: "user", sourceRef: "M1", quote: "Topic 1?" }]);
    expect(context.recent[0]!.text).toBe("Topic 4?");
  });

  it("cancels a running pass when a new question starts, and ignores its late reply", async () => {
    native.handle("summarize_chat", () => new Promise(() => {}));
    for (let i = 1; i <= 9; i += 1) {
      engine.send({ question: `Topic ${i}?`, quotes: [], agentKey: "vyr" });
      await settleAll();
      answer(`Answer ${i}.`);
      await settleAll();
    }
    const pass = native.callsOf("summarize_chat")[0]!.args as Args;
    expect(pass.request).toMatchObject({ agentId: null });
    engine.send({ question: "Next?", quotes: [], agentKey: "vyr" });
    await settleAll();
    expect(native.callsOf("cancel_chat_memory").map((c) => c.args)).toEqual([{ requestId: pass.requestId }]);
    expect(activeConversation(store.getSnapshot()).memoryAttemptAt).toBe(9);
  });

  it("runs no pass without the server's memory policy", async () => {
    native.handle("summarize_chat", () => ({ items: [] }));
    for (let i = 1; i <= 9; i += 1) {
      engine.send({ question: `Topic ${i}?`, quotes: [], agentKey: "vyr" });
      await settleAll();
      answer(`Answer ${i}.`, { version: 1, enabled: true, memoryEnabled: false });
      await settleAll();
    }
    expect(native.callsOf("summarize_chat")).toHaveLength(0);
  });
});

describe("a run and the end of its session", () => {
  const SESSION = "0b5c3f57-1d5f-4f8e-9a53-2f8a8e7b9d10";
  const channelOf = () => Number(String(sendCalls().at(-1)!.onEvent).split(":")[1]);
  const exchange = () => activeConversation(store.getSnapshot()).exchanges.at(-1)!;
  const recorded = () => native.callsOf("record_chat_exchange").map((c) => (c.args as Args).exchange);

  async function partialAnswer() {
    enterSessionChat(store, SESSION);
    expect(engine.send({ question: "What should I say?", quotes: [], agentKey: "vyr", recordTo: SESSION })).toBe(true);
    await settleAll();
    native.send(channelOf(), { index: 0, message: { kind: "delta", text: "Say thanks" } });
  }

  it("finishes as stopped with its partial answer, recorded into the meeting, when the native side ends the session", async () => {
    await partialAnswer();
    native.emit("vyr:session-ended", { reason: "exit" });
    await settleAll();
    expect([exchange().status, exchange().answer, engine.busy()]).toEqual(["stopped", "Say thanks", false]);
    expect(recorded()).toEqual([expect.objectContaining({ question: "What should I say?", answer: "Say thanks", status: "stopped" })]);
    native.send(channelOf(), { index: 1, message: { kind: "delta", text: " late" } });
    expect(exchange().answer).toBe("Say thanks");
    // The run's watch ends with it; a run that finishes leaves none either.
    expect(native.subscribedEvents()).not.toContain("vyr:session-ended");
    engine.send({ question: "Next?", quotes: [], agentKey: "vyr", recordTo: SESSION });
    await settleAll();
    expect(native.subscribedEvents()).toContain("vyr:session-ended");
    answer("Fine.");
    await settleAll();
    expect(native.subscribedEvents()).not.toContain("vyr:session-ended");
    native.emit("vyr:session-ended", { reason: "main-mode" });
    expect(recorded().map((e) => (e as Args).status)).toEqual(["stopped", "done"]);
  });

  it("is stopped and recorded when a page of a new session appears, and left running for the same session", async () => {
    await partialAnswer();
    enterSessionChat(store, SESSION);
    expect([exchange().status, engine.busy()]).toEqual(["streaming", true]);
    enterSessionChat(store, "5d1e2f3a-4b5c-4d6e-8f70-9a8b7c6d5e4f");
    expect([exchange().status, exchange().answer, engine.busy()]).toEqual(["stopped", "Say thanks", false]);
    expect(recorded()).toEqual([expect.objectContaining({ answer: "Say thanks", status: "stopped" })]);
  });
});
