// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  activeVyr,
  answeredAgain,
  displayVyrs,
  MAX_VYRS,
  parseCitations,
  parseKnowledge,
  parseVyr,
  parseVyrStatus,
  plainAnswerText,
  queueVyrTimings,
  questionTurnIds,
  vyrReducer,
  type PendingVyrTiming,
  type Vyr,
  type VyrRenderStage,
} from "./vyrs";
import { vyrRecord } from "../test/vyrFixtures";

const KB = "3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f";
const DOC = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

const card = vyrRecord;

describe("parseVyr", () => {
  it.each([
    ["not an object", "vyr"],
    ["empty id", { vyrId: "", mode: "auto", status: "done" }],
    ["unknown mode", { vyrId: "a", mode: "magic", status: "done" }],
    ["unknown status", { vyrId: "a", mode: "auto", status: "thinking" }],
    ["numeric id", { vyrId: 7, mode: "auto", status: "done" }],
  ])("drops a payload with %s", (_, payload) => {
    expect(parseVyr(payload)).toBeNull();
  });

  it("normalises optional fields and defaults bad numbers to 0", () => {
    const v = parseVyr({
      vyrId: "vyr-1-2",
      mode: "manual",
      status: "answering",
      revision: -3,
      question: "  What is the price?  ",
      kind: " ",
      triggerTurnIds: ["them-1-2", 3, null, "them-1-3"],
      answer: 42,
      createdAtMs: Number.NaN,
      emittedAtMs: 5,
      error: "",
      cancelReason: "bored",
    })!;
    expect(v).toEqual({
      vyrId: "vyr-1-2",
      revision: 0,
      mode: "manual",
      status: "answering",
      question: "What is the price?",
      triggerTurnIds: ["them-1-2", "them-1-3"],
      answer: "",
      questionEndMs: 0,
      createdAtMs: 0,
      emittedAtMs: 5,
    });
  });

  it("keeps citations only for sources of a valid knowledge record", () => {
    const source = { sourceRef: "S1", knowledgeBaseId: KB, documentId: DOC, name: "Price list", indexRevision: 2, chunkPosition: null };
    const v = parseVyr({
      vyrId: "a",
      mode: "auto",
      status: "done",
      knowledge: { status: "ready", sources: [source, { ...source, name: "second copy" }] },
      citations: [
        { sourceRef: "S1", quote: "Ten euros.", heading: "", page: 3 },
        { sourceRef: "S2", quote: "Unknown source.", heading: "", page: null },
        { sourceRef: "S1", quote: "Bad page.", heading: "", page: 0 },
      ],
    })!;
    expect(v.knowledge?.sources).toHaveLength(1);
    expect(v.citations).toEqual([{ sourceRef: "S1", quote: "Ten euros.", heading: "", page: 3, source }]);
    // The key present without knowledge still yields an (empty) list; absent stays absent.
    expect(parseVyr({ vyrId: "a", mode: "auto", status: "done", citations: [] })!.citations).toEqual([]);
    expect(parseVyr({ vyrId: "a", mode: "auto", status: "done" })!.citations).toBeUndefined();
  });

  it.each([
    ["S0", false],
    ["S01", false],
    ["S1234567", false],
    ["S123456", true],
    ["s1", false],
  ])("source reference %s accepted: %s", (ref, ok) => {
    const k = parseKnowledge({
      status: "ready",
      sources: [{ sourceRef: ref, knowledgeBaseId: KB, documentId: DOC, name: "n", indexRevision: 1, chunkPosition: 0 }],
    });
    expect(k!.sources.length === 1).toBe(ok);
  });

  it("drops the whole knowledge record for a bad status or more than 100 sources", () => {
    expect(parseKnowledge({ status: "great", sources: [] })).toBeNull();
    expect(parseKnowledge({ status: "ready", sources: new Array(101).fill({}) })).toBeNull();
    expect(parseCitations([{ sourceRef: "S1", quote: "q", heading: "", page: null }], null)).toEqual([]);
  });
});

describe("parseVyrStatus", () => {
  it.each([
    [{ state: "ready", detectionMode: "auto" }, "auto", true],
    [{ state: "ready", auto: false }, "off", false],
    [{ state: "ready", auto: true }, "auto", true],
    [{ state: "ready", detectionMode: "loud", auto: true }, "assist", false],
    [{ state: "paused" }, "assist", false],
  ])("%j reads as mode %s", (payload, mode, auto) => {
    const s = parseVyrStatus(payload)!;
    expect(s.detectionMode).toBe(mode);
    expect(s.auto).toBe(auto);
  });

  it("refuses unknown states and keeps only complete limits", () => {
    expect(parseVyrStatus({ state: "busy" })).toBeNull();
    expect(parseVyrStatus({ state: "ready", limit: { answers: false, reason: "used-up", message: " " } })!.limit).toBeUndefined();
    expect(parseVyrStatus({ state: "ready", limit: { answers: false, reason: "used-up", message: "No answers left." } })!.limit).toEqual({
      answers: false,
      reason: "used-up",
      message: "No answers left.",
    });
  });
});

describe("card list", () => {
  it.each([
    [3, 3, "first kept"],
    [3, 2, "first kept"],
    [3, 4, "replaced"],
  ])("revision %i then %i: %s", (first, second, outcome) => {
    let list = vyrReducer([], { type: "upsert", vyr: card({ revision: first, answer: "one" }) });
    list = vyrReducer(list, { type: "upsert", vyr: card({ revision: second, answer: "two" }) });
    expect(list).toHaveLength(1);
    expect(list[0]!.answer).toBe(outcome === "replaced" ? "two" : "one");
  });

  it("keeps a dismissed card dismissed whatever a newer revision says", () => {
    let list = vyrReducer([], { type: "upsert", vyr: card({ status: "answering" }) });
    list = vyrReducer(list, { type: "dismiss", vyrId: "vyr-1-1" });
    list = vyrReducer(list, { type: "upsert", vyr: card({ revision: 9, status: "done", answer: "late" }) });
    expect(list[0]).toMatchObject({ status: "dismissed", answer: "late", revision: 9 });
    expect(activeVyr(list)).toBeNull();
  });

  it("evicts the card created first when the 51st arrives, whatever the arrival order", () => {
    let list: readonly Vyr[] = [];
    for (let i = 0; i < MAX_VYRS; i += 1) {
      list = vyrReducer(list, { type: "upsert", vyr: card({ vyrId: `v${i}`, createdAtMs: 1000 + i }) });
    }
    list = vyrReducer(list, { type: "upsert", vyr: card({ vyrId: "early", createdAtMs: 1 }) });
    list = vyrReducer(list, { type: "upsert", vyr: card({ vyrId: "late", createdAtMs: 5000 }) });
    expect(list).toHaveLength(MAX_VYRS);
    const ids = list.map((v) => v.vyrId);
    expect(ids).not.toContain("early");
    expect(ids).not.toContain("v0");
    expect(ids[ids.length - 1]).toBe("late");
  });

  it("clear keeps an empty list as the same object and hydrate folds upserts", () => {
    const empty: readonly Vyr[] = [];
    expect(vyrReducer(empty, { type: "clear" })).toBe(empty);
    const list = vyrReducer(empty, {
      type: "hydrate",
      vyrs: [card({ vyrId: "b", createdAtMs: 2 }), card({ vyrId: "a", createdAtMs: 1 }), card({ vyrId: "b", revision: 0 })],
    });
    expect(list.map((v) => v.vyrId)).toEqual(["a", "b"]);
  });

  it("derives the active card, the display list and the question turns without hidden detections", () => {
    const list = [
      card({ vyrId: "q", question: "Price?", triggerTurnIds: ["them-1-1"], status: "done", answer: "Ten." }),
      card({ vyrId: "gone", status: "cancelled", triggerTurnIds: ["them-1-2"] }),
      card({ vyrId: "d", status: "dismissed", question: "Why?", triggerTurnIds: ["them-1-3"] }),
    ];
    expect(activeVyr(list)?.vyrId).toBe("q");
    expect(displayVyrs(list).map((v) => v.vyrId)).toEqual(["d", "q"]);
    expect([...questionTurnIds(list)].sort()).toEqual(["them-1-1", "them-1-3"]);
  });
});

describe("cards answered again, as a snapshot shows them", () => {
  const turns = (...ids: string[]) => ({ triggerTurnIds: ids });
  it.each<[string, Partial<Vyr>[], [string, string][]]>([
    ["a manual card answers the suggested card of its turns", [turns("t1"), { mode: "manual", ...turns("t1") }], [["c1", "c0"]]],
    ["only the same turns, in the same order, link", [turns("t1", "t2"), { mode: "manual", ...turns("t2") }, { mode: "manual", ...turns("t2", "t1") }], []],
    ["an automatic card with the same turns answers nothing", [turns("t1"), turns("t1")], []],
    ["a card answered again twice: each answers the one before", [turns("t1"), { mode: "manual", ...turns("t1") }, { mode: "manual", ...turns("t1") }], [["c1", "c0"], ["c2", "c1"]]],
    ["a manual card without turns answers nothing", [turns(), { mode: "manual", ...turns() }], []],
    ["an earlier manual card never answers a later one", [{ mode: "manual", ...turns("t1") }, turns("t1")], []],
  ])("%s", (_name, cards, links) => {
    const list = cards.map((over, i) => card({ vyrId: `c${i}`, createdAtMs: i, ...over }));
    expect([...answeredAgain(list)]).toEqual(links);
  });
});

describe("plainAnswerText", () => {
  it.each([
    ["**Ten** euros, code `X1`.", "Ten euros, code X1."],
    ["Run:\n```sh\nls\n```\nDone", "Run:\nls\nDone"],
    ["  plain  ", "plain"],
  ])("%j -> %j", (input, output) => {
    expect(plainAnswerText(input)).toBe(output);
  });
});

describe("render timings", () => {
  it("queues each stage once per card and forgets the oldest card after 100", () => {
    const seen = new Map<string, Set<VyrRenderStage>>();
    const queue: PendingVyrTiming[] = [];
    queueVyrTimings(seen, queue, card({ emittedAtMs: 1000 }), 5, 1040);
    queueVyrTimings(seen, queue, card({ answer: "Ten", emittedAtMs: 1000 }), 6, 900);
    queueVyrTimings(seen, queue, card({ answer: "Ten.", status: "done", emittedAtMs: 1000 }), 7, 1100);
    queueVyrTimings(seen, queue, card({ answer: "Ten.", status: "done", emittedAtMs: 1000 }), 8, 1100);
    expect(queue.map((q) => [q.stage, q.ipcMs])).toEqual([
      ["shown", 40],
      ["firstAnswer", 0],
      ["done", 100],
    ]);
    for (let i = 0; i < 100; i += 1) queueVyrTimings(seen, [], card({ vyrId: `x${i}` }), 0, 0);
    expect(seen.has("vyr-1-1")).toBe(false);
    expect(seen.size).toBe(100);
  });
});
