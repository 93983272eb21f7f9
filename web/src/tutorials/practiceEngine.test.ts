// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseVyr } from "../overlay/vyrs";
import { parseListeningStatus } from "../overlay/listening";
import { parseTurn } from "../overlay/transcript";
import {
  answerChunks,
  CANDIDATE_ANSWER,
  createPracticeEngine,
  DATA_REPLY,
  FALLBACK_REPLY,
  FIRST_QUESTION,
  keywordReply,
  NEXT_STEPS_REPLY,
  ONBOARDING_ANSWER,
  PRICING_REPLY,
  SECOND_QUESTION,
  SUMMARY_REPLY,
  type PracticeEngine,
} from "./practiceEngine";
import { createPracticeLibrary, NAME_TAKEN, NOT_FOUND, NOT_MARKDOWN, PRACTICE_SCRIPT_PATH } from "./practiceLibrary";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function wire(engine: PracticeEngine) {
  const statuses: unknown[] = [];
  const turns: string[] = [];
  const cards: NonNullable<ReturnType<typeof parseVyr>>[] = [];
  engine.listening.subscribe(
    (s) => statuses.push(s),
    (t) => turns.push(parseTurn(t)!.turnId),
  );
  engine.vyrs.subscribe(
    (v) => cards.push(parseVyr(v)!),
    () => {},
  );
  const latest = (vyrId: string) => [...cards].reverse().find((c) => c.vyrId === vyrId);
  return { statuses, turns, cards, latest };
}

describe("practice call", () => {
  it("plays the call lines in order with their delays, only while the other side is transcribed", async () => {
    const engine = createPracticeEngine({ answers: "call" });
    const { turns, statuses } = wire(engine);
    vi.advanceTimersByTime(5000);
    expect(turns).toEqual([]);

    await engine.listening.setTranscription("them", true);
    const status = parseListeningStatus(statuses.at(-1))!;
    expect([status.state, status.transcribe, status.channels.them.state, status.channels.you.state]).toEqual([
      "listening", { them: true, you: false }, "streaming", "off",
    ]);
    vi.advanceTimersByTime(399);
    expect(turns).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(turns).toEqual(["them-1-1"]);
    vi.advanceTimersByTime(1200);
    expect(turns).toEqual(["them-1-1", "you-1-1"]);

    // Switched off: the next line waits, and plays its full delay after switching on again.
    await engine.listening.setTranscription("them", false);
    const paused = parseListeningStatus(statuses.at(-1))!;
    expect([paused.state, paused.pauseReason]).toEqual(["paused", "user"]);
    vi.advanceTimersByTime(10_000);
    expect(turns).toHaveLength(2);
    await engine.listening.setTranscription("them", true);
    vi.advanceTimersByTime(1399);
    expect(turns).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(turns.at(-1)).toBe("them-1-2");

    // The rest of the opening, but not the lines kept for "more".
    vi.advanceTimersByTime(60_000);
    expect(turns).toEqual(["them-1-1", "you-1-1", "them-1-2", "you-1-2", "them-1-3"]);
    expect(engine.progress().lines).toBe(5);

    const revisions = statuses.map((s) => parseListeningStatus(s)!.revision!);
    expect(revisions).toEqual([...revisions].sort((a, b) => a - b));
    expect(new Set(revisions).size).toBe(revisions.length);
  });

  it("detects the question, suggests it, and answers it on Answer in chunks of three words", async () => {
    const engine = createPracticeEngine({ answers: "call" });
    const { cards, latest } = wire(engine);
    await engine.listening.setTranscription("them", true);
    vi.advanceTimersByTime(400 + 1200 + 1400 + 1400 + 1600);
    expect(cards.at(-1)).toMatchObject({ vyrId: "practice-1", status: "detecting", question: FIRST_QUESTION, triggerTurnIds: ["them-1-3"] });
    vi.advanceTimersByTime(700);
    expect(latest("practice-1")!.status).toBe("suggested");

    await engine.vyrs.request("practice-1");
    expect(cards.at(-1)).toMatchObject({ vyrId: "practice-2", mode: "manual", status: "detecting", question: FIRST_QUESTION });
    vi.advanceTimersByTime(500);
    expect(latest("practice-2")).toMatchObject({ status: "answering", answer: "" });
    vi.advanceTimersByTime(400);
    expect(latest("practice-2")!.answer).toBe(answerChunks(ONBOARDING_ANSWER)[0]);
    expect(engine.progress().vyrAnswered).toBe(0);
    vi.advanceTimersByTime(70 * answerChunks(ONBOARDING_ANSWER).length + 100);
    expect(latest("practice-2")).toMatchObject({ status: "done", answer: ONBOARDING_ANSWER });
    expect(engine.progress().vyrAnswered).toBe(1);

    const revisions = cards.map((c) => c.revision);
    expect(revisions).toEqual([...revisions].sort((a, b) => a - b));
  });

  it.each([
    ["auto", ["detecting", "answering"], 1],
    ["off", [], 0],
  ] as const)("with detection %s the question card is %j", async (mode, statuses, count) => {
    const engine = createPracticeEngine({ answers: "call" });
    const { cards } = wire(engine);
    await engine.vyrs.setMode(mode);
    await engine.listening.setTranscription("them", true);
    vi.advanceTimersByTime(6000 + 700);
    expect(cards.map((c) => c.status).slice(0, 2)).toEqual(statuses);
    vi.advanceTimersByTime(20_000);
    expect(engine.progress().vyrAnswered).toBe(count);
  });

  it("beat more switches the other side on, plays the last two lines and suggests the second question", async () => {
    const engine = createPracticeEngine({ answers: "call" });
    const { turns, latest } = wire(engine);
    engine.beat("question");
    expect(engine.progress().themOn).toBe(true);
    vi.advanceTimersByTime(10_000);
    await engine.listening.setTranscription("them", false);
    engine.beat("more");
    expect(engine.progress().themOn).toBe(true);
    vi.advanceTimersByTime(2600);
    expect(latest("practice-2")).toMatchObject({ status: "suggested", question: SECOND_QUESTION, triggerTurnIds: ["them-1-4"] });
    vi.advanceTimersByTime(10_000);
    expect(turns.slice(-2)).toEqual(["you-1-3", "them-1-4"]);
    expect(engine.progress().lines).toBe(7);

    // The Answer key asks about the latest question, which gets the prepared data reply.
    await engine.vyrs.request(null);
    vi.advanceTimersByTime(10_000);
    expect(latest("practice-3")).toMatchObject({ status: "done", question: SECOND_QUESTION, answer: DATA_REPLY });
  });

  it("stop clears every pending timer", async () => {
    const engine = createPracticeEngine({ answers: "call" });
    const { turns, cards } = wire(engine);
    await engine.listening.setTranscription("them", true);
    engine.beat("more");
    engine.stop();
    vi.advanceTimersByTime(60_000);
    expect([turns, cards]).toEqual([[], []]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("practice chat", () => {
  it.each([
    ["What's the pricing for forty seats?", PRICING_REPLY],
    ["How much does it cost?", PRICING_REPLY],
    ["Is their DATA safe?", DATA_REPLY],
    ["what about security", DATA_REPLY],
    ["Give me a recap", SUMMARY_REPLY],
    ["What was said so far?", SUMMARY_REPLY],
    ["Draft the follow-ups", NEXT_STEPS_REPLY],
    ["next steps please", NEXT_STEPS_REPLY],
    ["Write the e-mail", NEXT_STEPS_REPLY],
    ["Tell me a joke", FALLBACK_REPLY],
    ["metadata", FALLBACK_REPLY],
  ])("%s", (question, reply) => {
    expect(keywordReply(question)).toBe(reply);
  });

  it("streams the reply in chunks, finishes 100 ms after the last and counts the answer", async () => {
    const engine = createPracticeEngine({ answers: "call" });
    const events: unknown[] = [];
    const request = { requestId: "r1", input: "next steps?", transcript: null, screenshots: [], history: [], context: null, agentId: null };
    await engine.chat.transport.send(request, (e) => events.push(e));
    vi.advanceTimersByTime(499);
    expect(events).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(events).toHaveLength(1);
    const chunks = answerChunks(NEXT_STEPS_REPLY);
    vi.advanceTimersByTime(70 * (chunks.length - 1) + 99);
    expect(events.at(-1)).toMatchObject({ kind: "delta" });
    vi.advanceTimersByTime(1);
    expect(events.at(-1)).toEqual({ kind: "done" });
    const text = events.filter((e): e is { kind: "delta"; text: string } => (e as { kind: string }).kind === "delta").map((e) => e.text).join("");
    expect(text).toBe(NEXT_STEPS_REPLY);
    expect(engine.progress().chatAnswered).toBe(1);
  });

  it.each([
    ["a sent transcript gets the call summary", "call", { transcript: { seconds: 30, text: "…" } }, SUMMARY_REPLY],
    ["the agent tutorial answers as the candidate", "agent", {}, CANDIDATE_ANSWER],
  ] as const)("%s", async (_name, answers, extra, reply) => {
    const engine = createPracticeEngine({ answers });
    let text = "";
    const request = { requestId: "r", input: "pricing?", transcript: null, screenshots: [], history: [], context: null, agentId: null, ...extra };
    await engine.chat.transport.send(request, (e) => {
      const event = e as { kind: string; text?: string };
      if (event.kind === "delta") text += event.text;
    });
    vi.runAllTimers();
    expect(text).toBe(reply);
  });

  it("a cancelled request stops streaming and is not counted", async () => {
    const engine = createPracticeEngine({ answers: "call" });
    const events: unknown[] = [];
    await engine.chat.transport.send({ requestId: "r2", input: "hi", transcript: null, screenshots: [], history: [], context: null, agentId: null }, (e) => events.push(e));
    vi.advanceTimersByTime(600);
    const seen = events.length;
    engine.chat.transport.cancel("r2");
    vi.advanceTimersByTime(10_000);
    expect(events).toHaveLength(seen);
    expect(engine.progress().chatAnswered).toBe(0);
  });
});

describe("practice library", () => {
  it("lists the sample files and their folders sorted by path", async () => {
    const lib = createPracticeLibrary(() => 5);
    expect((await lib.list("notes")).entries.map((e) => [e.path, e.kind])).toEqual([
      ["Practice notes", "folder"],
      ["Practice notes/Call checklist.md", "file"],
      ["Practice notes/Follow-ups", "folder"],
      ["Practice notes/Follow-ups/Questions to ask.md", "file"],
    ]);
    const script = await lib.read("scripts", PRACTICE_SCRIPT_PATH);
    expect(script.text).toMatch(/## The pilot[\s\S]*## Onboarding[\s\S]*## What we need from you/);
    expect(lib.remember).toBe(false);
  });

  it("writes with versions and answers a conflict for a stale one", async () => {
    const lib = createPracticeLibrary();
    const { version } = await lib.read("scripts", PRACTICE_SCRIPT_PATH);
    const saved = await lib.write("scripts", PRACTICE_SCRIPT_PATH, "new", version);
    expect(saved.status).toBe("saved");
    expect(await lib.write("scripts", PRACTICE_SCRIPT_PATH, "stale", version)).toEqual({ status: "conflict" });
    expect((await lib.read("scripts", PRACTICE_SCRIPT_PATH)).text).toBe("new");
  });

  it.each([
    ["a file without a Markdown extension", () => createPracticeLibrary().create("notes", "Practice notes", "todo.txt", false), NOT_MARKDOWN],
    ["a taken name in any case", () => createPracticeLibrary().create("notes", "Practice notes", "call CHECKLIST.md", false), NAME_TAKEN],
    ["a missing parent", () => createPracticeLibrary().create("notes", "Nowhere", "a.md", false), NOT_FOUND],
    ["renaming a missing item", () => createPracticeLibrary().rename("notes", "Gone.md", "b.md"), NOT_FOUND],
    ["reading a folder", () => createPracticeLibrary().read("notes", "Practice notes"), NOT_FOUND],
    ["removing a missing item", () => createPracticeLibrary().remove("notes", "Gone.md"), NOT_FOUND],
  ])("refuses %s", async (_name, act, sentence) => {
    await expect(act()).rejects.toThrow(sentence);
  });

  it("renaming a folder moves everything inside; removing one deletes it all", async () => {
    const lib = createPracticeLibrary();
    await lib.rename("notes", "Practice notes/Follow-ups", "Later");
    const paths = (await lib.list("notes")).entries.map((e) => e.path);
    expect(paths).toContain("Practice notes/Later/Questions to ask.md");
    expect(paths.some((p) => p.includes("Follow-ups"))).toBe(false);
    await lib.remove("notes", "Practice notes");
    expect((await lib.list("notes")).entries).toEqual([]);
  });
});
