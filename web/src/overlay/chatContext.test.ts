// @vitest-environment node
import { describe, expect, it } from "vitest";
import { parseChatPolicy } from "./chatEngine";
import { buildContext, carriedFiles, keywordScore, recentPart, tokens } from "./chatContext";
import { exchangeFingerprint } from "./chatMessages";
import type { Exchange } from "./chatModel";

let n = 0;
function exchange(over: Partial<Exchange> = {}): Exchange {
  n += 1;
  return { id: `e${n}`, question: "Question?", quotes: [], answer: "Answer.", status: "done", ...over };
}

describe("exchange fingerprints", () => {
  it("is two unsigned 32-bit hashes and changes with any shown part", () => {
    const e = exchange({ id: "fixed" });
    const print = exchangeFingerprint(e);
    expect(print).toMatch(/^\d{1,10}:\d{1,10}$/);
    for (const part of print.split(":")) expect(Number(part)).toBeLessThan(2 ** 32);
    expect(exchangeFingerprint({ ...e })).toBe(print);
    expect(exchangeFingerprint({ ...e, answer: "Answer!" })).not.toBe(print);
    expect(exchangeFingerprint({ ...e, screenshots: [{ id: "shot-1" }] })).not.toBe(print);
  });
});

describe("recent part", () => {
  it("ends at the first exchange that does not fit, even if an older one would", () => {
    const older = exchange({ answer: "short" });
    const big = exchange({ answer: "b".repeat(2000) });
    const filled = [1, 2].map(() => exchange({ answer: "r".repeat(7490) }));
    const { messages, used } = recentPart([older, big, ...filled]);
    expect(used.has(big.id)).toBe(false);
    expect(used.has(older.id)).toBe(false);
    expect(messages).toHaveLength(4);
  });

  it("names earlier files instead of carrying them", () => {
    const withFile = exchange({ question: "Read this", files: [{ id: "f", name: "notes.txt", size: 4, text: "body" }] });
    const { messages } = recentPart([withFile]);
    expect(messages[0]!.text).toBe('Read this\n\nPreviously attached files: "notes.txt".');
  });
});

describe("keyword scoring", () => {
  it("splits joined tokens into words and drops stop words", () => {
    const t = tokens("What about the price-list and plan_B2?", true);
    expect([...t.words].sort()).toEqual(["b2", "list", "plan", "plan_b2", "price", "price-list"].sort());
    expect([...t.identifiers]).toEqual(["plan_b2"]);
  });

  it.each<[string, Partial<Exchange>, number]>([
    // An identifier with a digit is also a word: +8 and +3 in the question, +4 and +1 in the answer.
    ["identifier in the question", { question: "Is order A12 shipped?" }, 11],
    ["identifier only in the answer", { answer: "Order A12 left today." }, 5],
    ["identifier missing", { question: "Is the order shipped?" }, 0],
  ])("%s", (_, over, score) => {
    expect(keywordScore("A12", exchange(over))).toBe(score);
  });

  it("weighs question words over answer words and ignores weak answer words", () => {
    expect(keywordScore("pricing tiers", exchange({ question: "Tell me the pricing tiers", answer: "x" }))).toBe(6);
    expect(keywordScore("pricing details", exchange({ question: "x", answer: "pricing details" }))).toBe(1);
  });
});

describe("carried files", () => {
  it("puts a file named in the question first and skips one attached again", () => {
    const a = { id: "a", name: "Agenda.md", size: 1, text: "agenda" };
    const b = { id: "b", name: "budget.csv", size: 1, text: "budget" };
    const c = { id: "c", name: "contract.txt", size: 1, text: "contract" };
    const completed = [exchange({ files: [a] }), exchange({ files: [b] }), exchange({ files: [c] })];
    expect(carriedFiles(completed, "What does the agenda.md say?", []).map((f) => f.name)).toEqual(["Agenda.md", "contract.txt", "budget.csv"]);
    expect(carriedFiles(completed, "", [c]).map((f) => f.name)).toEqual(["budget.csv", "Agenda.md"]);
  });

  it("builds a context with recent and matching older exchanges", () => {
    const old = exchange({ question: "What is the refund policy?", answer: "Thirty days." });
    const filler = [1, 2, 3].map(() => exchange({ answer: "f".repeat(5320) }));
    const current = exchange({ question: "Repeat the refund policy", status: "streaming", answer: "" });
    const context = buildContext([old, ...filler], current);
    expect(context.version).toBe(1);
    expect(context.recent).toHaveLength(6);
    expect(context.fallback.map((m) => m.text)).toEqual(["What is the refund policy?", "Thirty days."]);
  });
});

describe("chat policy", () => {
  it.each([
    [{ version: 1, enabled: true, memoryEnabled: true }, true],
    [{ version: 1, enabled: true, memoryEnabled: false }, true],
    [{ version: 1, enabled: false, memoryEnabled: true }, false],
    [{ version: 2, enabled: true, memoryEnabled: false }, false],
    [{ version: 1, enabled: "yes", memoryEnabled: false }, false],
  ])("%j accepted: %s", (value, ok) => {
    expect(parseChatPolicy(value) !== null).toBe(ok);
  });
});
