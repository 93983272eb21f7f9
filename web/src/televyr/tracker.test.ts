// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createScriptTracker, similarity } from "./tracker";
import { normaliseWords, wordsOf } from "./words";

describe("normalised words", () => {
  it.each([
    ["The 3rd of May, 1984", ["the", "third", "of", "may", "nineteen", "eighty", "four"]],
    ["1905 and 2005 and 2010", ["nineteen", "oh", "five", "and", "two", "thousand", "five", "and", "twenty", "ten"]],
    ["105 people, 1,250,000 votes", ["one", "hundred", "five", "people", "one", "million", "two", "hundred", "fifty", "thousand", "votes"]],
    ["3.14 and 50% and 2.5.1", ["three", "point", "one", "four", "and", "fifty", "percent", "and", "two", "five", "one"]],
    ["the 12th, 20th and 21st", ["the", "twelfth", "twentieth", "and", "twenty", "first"]],
    ["Don’t CAFÉ naïve rock'n'roll", ["dont", "cafe", "naive", "rocknroll"]],
    ["1200 2000 12345678901", ["one", "thousand", "two", "hundred", "two", "thousand", "12345678901"]],
  ])("normalises %j", (text, expected) => {
    expect(wordsOf(text)).toEqual(expected);
  });

  it("keeps each word's raw token range", () => {
    const text = "Call at 1984.";
    expect(normaliseWords(text).map((w) => text.slice(w.start, w.end))).toEqual(["Call", "at", "1984", "1984", "1984"]);
  });

  it("scores close spellings", () => {
    expect(similarity("colour", "color")).toBe(0.7);
    expect(similarity("present", "presentation")).toBe(0.6);
    expect(similarity("the", "thee")).toBe(0);
    expect(similarity("budget", "forecast")).toBe(0);
  });
});

const SCRIPT = wordsOf(
  "Good morning everyone and thank you for joining. Today I want to walk you through our quarterly results, " +
    "the new pricing model, and the hiring plan for next year. Revenue grew eighteen percent compared with last " +
    "quarter, driven mostly by enterprise renewals in Europe. Margins improved because cloud hosting costs fell " +
    "after the migration finished in August. The pricing model replaces seat licences with usage tiers, which " +
    "customers asked for repeatedly during interviews. Finally, hiring focuses on support engineers in Lisbon " +
    "and product designers in Toronto, starting in February.",
);
const at = (word: string, from = 0) => SCRIPT.indexOf(word, from);
const said = (text: string) => wordsOf(text).slice(-16);

describe("script tracker", () => {
  it("moves onto the last matched word of the next sentence", () => {
    const tracker = createScriptTracker(SCRIPT);
    expect(tracker.update(said("good morning everyone and thank you for joining"))).toBe(at("joining"));
    expect(tracker.update(said("thank you for joining today I want to walk you through our quarterly results"))).toBe(at("results"));
    expect(tracker.position).toBe(at("results"));
  });

  it("ignores filler words and repeats of the same words", () => {
    const tracker = createScriptTracker(SCRIPT);
    tracker.update(said("good morning everyone and thank you for joining"));
    const before = tracker.position;
    expect(tracker.update(["um", "uh", "hmm"])).toBeNull();
    expect(tracker.update(said("good morning everyone and thank you for joining um uh"))).toBeNull();
    expect(tracker.position).toBe(before);
  });

  it("does not scroll back when the last two words are read again", () => {
    const tracker = createScriptTracker(SCRIPT);
    tracker.update(said("walk you through our quarterly results"));
    const before = tracker.position;
    expect(tracker.update(said("walk you through our quarterly results quarterly results"))).toBeNull();
    expect(tracker.position).toBe(before);
  });

  it("jumps 40 words ahead only after two results agree", () => {
    const tracker = createScriptTracker(SCRIPT);
    tracker.update(said("good morning everyone and thank you for joining"));
    const start = tracker.position;
    expect(at("hosting") - start).toBeGreaterThanOrEqual(40);
    expect(tracker.update(said("hosting costs fell after the migration finished"))).toBeNull();
    expect(tracker.position).toBe(start);
    const moved = tracker.update(said("hosting costs fell after the migration finished in august"));
    expect(moved).toBe(at("august"));
  });

  it("goes back a sentence only after three agreeing results", () => {
    const tracker = createScriptTracker(SCRIPT);
    tracker.reset(at("europe"));
    expect(tracker.update(said("last quarter driven mostly"))).toBeNull();
    expect(tracker.update(said("with last quarter driven mostly"))).toBeNull();
    expect(tracker.update(said("compared with last quarter driven mostly by"))).toBe(at("by", at("mostly")));
  });

  it("finds the place anywhere in the script after four misses", () => {
    const tracker = createScriptTracker(SCRIPT);
    for (const noise of ["alpha bravo", "charlie delta", "echo foxtrot", "golf hotel"]) expect(tracker.update(said(noise))).toBeNull();
    // The far result is trusted once a second one agrees with it.
    expect(tracker.update(said("hiring focuses on support engineers in lisbon and product"))).toBeNull();
    expect(tracker.update(said("hiring focuses on support engineers in lisbon and product designers"))).toBe(at("designers"));
  });
});
