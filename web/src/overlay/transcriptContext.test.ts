// @vitest-environment node
import { describe, expect, it } from "vitest";
import { contextTurnHeading, parseTranscriptContext, previousQuestion, transcriptContextQuery, typedContextQuery } from "./transcriptContext";

describe("transcript context query", () => {
  it.each<[string, string, string | null, string]>([
    ["a specific question stands alone", "What is the Q3 budget?", "Earlier?", "What is the Q3 budget?"],
    ["a vague question adds the previous one", "Can you explain more?", "Pricing tiers", "Can you explain more?\nPricing tiers"],
    ["one-letter parts do not count", "Go into more detail on x", "Pricing tiers", "Go into more detail on x\nPricing tiers"],
    ["a vague question without a previous one", "Explain it", null, "Explain it"],
    ["only the last 1,000 characters of the previous question", "More?", `${"a".repeat(500)}${"b".repeat(1000)}`, `More?\n${"b".repeat(1000)}`],
  ])("%s", (_, question, previous, expected) => {
    expect(typedContextQuery(question, previous)).toBe(expected);
  });

  it("is cut to 5,000 characters without a lone high surrogate", () => {
    const query = typedContextQuery(`${"w".repeat(4999)}😀 budget plan`, null);
    expect(query).toBe("w".repeat(4999));
  });

  it("takes the last 5,000 characters of a sent transcript's note and lines", () => {
    const lines = ["Them: " + "x".repeat(6000), "   ", "You: pricing tiers"];
    const query = transcriptContextQuery("Budget plan?", lines, null);
    expect(query.length).toBe(5000);
    expect(query.endsWith("\nYou: pricing tiers")).toBe(true);
    // A cut that starts inside a surrogate pair drops its low half.
    expect(transcriptContextQuery("", ["😀" + "y".repeat(4999) + " budget plan"], null).startsWith("y")).toBe(true);
  });

  it("skips follow-ups and blanks when looking for the previous question", () => {
    expect(previousQuestion(["Pricing?", "Go into more detail on that.", "  "])).toBe("Pricing?");
    expect(previousQuestion([])).toBeNull();
  });
});

const turn = (over: Record<string, unknown> = {}) => ({
  turnId: "s1:t1",
  speaker: "Them",
  text: "The budget is fixed.",
  isFinal: true,
  startMs: 65_000,
  endMs: 67_000,
  ...over,
});

describe("transcript context reply", () => {
  it("accepts a well-formed reply", () => {
    const reply = { version: 1, truncated: false, recent: [turn()], earlier: [turn({ turnId: "s1:t0", isFinal: false, startMs: 5000 })] };
    expect(parseTranscriptContext(reply)).toEqual(reply);
  });

  it.each<[string, unknown]>([
    ["another version", { version: 2, truncated: false, recent: [turn()], earlier: [] }],
    ["no turns", { version: 1, truncated: false, recent: [], earlier: [] }],
    ["41 turns", { version: 1, truncated: false, recent: Array.from({ length: 41 }, (_, i) => turn({ turnId: `t${i}` })), earlier: [] }],
    ["a repeated turn id across the lists", { version: 1, truncated: false, recent: [turn()], earlier: [turn()] }],
    ["a turn id with a line break", { version: 1, truncated: false, recent: [turn({ turnId: "a\nb" })], earlier: [] }],
    ["an end before the start", { version: 1, truncated: false, recent: [turn({ endMs: 1 })], earlier: [] }],
    ["a blank text", { version: 1, truncated: false, recent: [turn({ text: " " })], earlier: [] }],
    ["over 8,000 characters in all", { version: 1, truncated: true, recent: [turn({ text: "a".repeat(8001) })], earlier: [] }],
    ["a missing truncated flag", { version: 1, recent: [turn()], earlier: [] }],
  ])("refuses %s", (_, reply) => {
    expect(parseTranscriptContext(reply)).toBeUndefined();
  });

  it("heads each turn with its time and speaker", () => {
    expect(contextTurnHeading(turn())).toBe("1:05 · Them");
    expect(contextTurnHeading(turn({ isFinal: false, startMs: 600_000 }))).toBe("10:00 · Them · Provisional");
  });
});
