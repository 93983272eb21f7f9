// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  checkSpeakerSave,
  groupSimilarity,
  groupVoices,
  normaliseGroups,
  parseSpeakerGroups,
  parseSpeakerNames,
  peopleProblem,
  speakerSamples,
  suggestion,
} from "./speakers";
import { speakerLabels, turnKey, type Similarity, type Turn } from "./meetingModel";

const turn = (over: Partial<Turn>): Turn => ({ turnId: "t-1-1", speaker: "them", text: "hello", startMs: 0, endMs: 1, voice: null, person: null, ...over });

// Persons 1..4: 1 and 2 sound alike, 3 and 4 sound alike, the pairs differ.
const four: Similarity = {
  persons: [1, 2, 3, 4],
  scores: [
    [1, 0.9, 0.1, 0.2],
    [0.9, 1, 0.15, 0.1],
    [0.1, 0.15, 1, 0.7],
    [0.2, 0.1, 0.7, 1],
  ],
};
const personRows = ["you", "them:p:1", "them:p:2", "them:p:3", "them:p:4"];

describe("speaker keys and labels", () => {
  it.each([
    [turn({ speaker: "you", voice: 3 }), "you"],
    [turn({ person: 7, voice: 2 }), "them:p:7"],
    [turn({ voice: null }), "them"],
    [turn({ turnId: "t-1712-0", voice: 4 }), "them:1712:4"],
    [turn({ turnId: "odd", voice: 4 }), "them"],
  ])("turn %j has key %s", (t, key) => {
    expect(turnKey(t)).toBe(key);
  });

  it("labels speakers in order of first appearance, with groups and stored names", () => {
    const turns = [
      turn({ turnId: "t-1-b", startMs: 500, voice: 2 }),
      turn({ turnId: "t-1-a", startMs: 100, voice: 1 }),
      turn({ turnId: "t-1-c", startMs: 100, speaker: "you" }),
      turn({ turnId: "t-1-d", startMs: 900, voice: 3 }),
    ];
    const plain = speakerLabels(turns, {}, {});
    expect(plain.keys).toEqual(["them:1:1", "you", "them:1:2", "them:1:3"]);
    expect(plain.label).toEqual({ "them:1:1": "Speaker 1", you: "You", "them:1:2": "Speaker 2", "them:1:3": "Speaker 3" });
    const grouped = speakerLabels(turns, { "them:1:3": "them:1:1" }, { "them:1:1": " Ana ", "them:1:2": "" });
    expect(grouped.keys).toEqual(["them:1:1", "you", "them:1:2"]);
    expect(grouped.label["them:1:1"]).toBe("Ana");
    expect(grouped.label["them:1:2"]).toBe("Speaker 2");
    expect(grouped.keyOf(turns[3]!)).toBe("them:1:1");
  });
});

describe("server names and groups", () => {
  it("keeps only valid, non-blank names, trimmed", () => {
    expect(parseSpeakerNames({ you: " Me ", "them:p:3": "Bo", "them:x": "No", "them:1:1": "  ", "them:p:100": "Big" })).toEqual({ you: "Me", "them:p:3": "Bo" });
    expect(parseSpeakerNames(["you"])).toEqual({});
  });

  it("accepts groups between different valid keys, never you, without chains", () => {
    expect(
      parseSpeakerGroups({
        "them:1:1": "them:p:2",
        "them:1:2": "them:1:2",
        you: "them:p:1",
        "them:1:3": "you",
        "them:1:4": "nobody",
        "them:1:5": "them:1:1",
      }),
    ).toEqual({ "them:1:1": "them:p:2" });
  });

  it.each([
    ["a chain ends at its last key", { a: "b", b: "c" }, { a: "c", b: "c" }],
    ["a cycle gives nothing", { a: "b", b: "a", c: "a" }, {}],
    ["a self-target is left out", { a: "a" }, {}],
    ["you is never mapped", { you: "a", b: "you" }, {}],
    ["a plain merge stays", { "them:1:1": "them:p:2" }, { "them:1:1": "them:p:2" }],
  ])("normalise: %s", (_, groups, expected) => {
    expect(normaliseGroups(groups as Record<string, string>)).toEqual(expected);
  });
});

describe("voice similarity and grouping", () => {
  it.each([
    [["them:p:1"], ["them:p:2"], 0.9],
    [["them:p:1", "them:p:2"], ["them:p:3"], 0.125],
    [["them:1:1"], ["them:p:2"], null],
    [["them:p:9"], ["them:p:2"], null],
  ])("groupSimilarity(%j, %j) = %s", (a, b, expected) => {
    const got = groupSimilarity(a, b, four);
    if (expected === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(expected, 9);
  });

  it("has no similarity without a matrix", () => {
    expect(groupSimilarity(["them:p:1"], ["them:p:2"], null)).toBeNull();
  });

  it("merges the best pair twice for three people out of four voices", () => {
    const result = groupVoices(personRows, {}, four, 3);
    expect(result.groups).toEqual({ "them:p:2": "them:p:1", "them:p:4": "them:p:3" });
    expect(result.message).toBe("Olvarn grouped the voices into 2 speakers by how they sound. Check them, then save.");
  });

  it("groups into one speaker for two people and replaces earlier merges", () => {
    const result = groupVoices(personRows, { "them:p:3": "them:p:2" }, four, 2);
    expect(Object.keys(result.groups).sort()).toEqual(["them:p:2", "them:p:3", "them:p:4"]);
    expect(new Set(Object.values(result.groups))).toEqual(new Set(["them:p:1"]));
    expect(result.message).toBe("Olvarn grouped the voices into 1 speaker by how they sound. Check them, then save.");
  });

  it("stops when voices cannot be compared, saying so", () => {
    const rows = ["them:p:1", "them:p:2", "them:1:7", "them"];
    const result = groupVoices(rows, {}, four, 2);
    expect(result.groups).toEqual({ "them:p:2": "them:p:1" });
    expect(result.message).toBe("Olvarn grouped the voices it could compare into 3 speakers. Put the rest with “Same person as”, then save.");
  });

  it.each([["1"], ["51"], ["2.5"], [""], ["two"]])("refuses %j people", (text) => {
    expect(peopleProblem(text)).toBe("Enter a number from 2 to 50.");
  });
  it("accepts 2 and 50 people", () => {
    expect(peopleProblem("2")).toBeNull();
    expect(peopleProblem(" 50 ")).toBeNull();
  });

  it("suggests the closest group at 0.4 or more only", () => {
    expect(suggestion("them:p:1", personRows, {}, four)).toBe("them:p:2");
    expect(suggestion("them:p:3", personRows, {}, four)).toBe("them:p:4");
    const lonely: Similarity = { persons: [1, 2], scores: [[1, 0.39], [0.39, 1]] };
    expect(suggestion("them:p:1", ["them:p:1", "them:p:2"], {}, lonely)).toBeNull();
    expect(suggestion("you", personRows, {}, four)).toBeNull();
    // A merged row has no suggestion of its own.
    expect(suggestion("them:p:2", personRows, { "them:p:2": "them:p:1" }, four)).toBeNull();
  });
});

describe("samples and saving", () => {
  it("takes the first three non-blank turns and the longest, cut to 200 characters", () => {
    const long = "x".repeat(250);
    const turns = [
      turn({ turnId: "a", startMs: 0, text: "  " }),
      turn({ turnId: "b", startMs: 1, text: "one" }),
      turn({ turnId: "c", startMs: 2, text: "two" }),
      turn({ turnId: "d", startMs: 3, text: "three" }),
      turn({ turnId: "e", startMs: 4, text: long }),
      turn({ turnId: "f", startMs: 5, text: "other", speaker: "you" }),
    ];
    const samples = speakerSamples(turns, ["them"], turnKey);
    expect(samples.map((s) => s.text)).toEqual(["one", "two", "three", `${"x".repeat(199)}…`]);
    expect(samples[3]!.startMs).toBe(4);
    expect(speakerSamples(turns.slice(0, 3), ["them"], turnKey).map((s) => s.text)).toEqual(["one", "two"]);
  });

  it("saves names of unmerged rows only and reports field problems", () => {
    const rows = ["you", "them:p:1", "them:p:2"];
    expect(checkSpeakerSave(rows, { you: " Me ", "them:p:1": "Ana", "them:p:2": "Bo" }, { "them:p:2": "them:p:1" })).toEqual({
      ok: true,
      changes: { names: { you: "Me", "them:p:1": "Ana" }, groups: { "them:p:2": "them:p:1" } },
    });
    expect(checkSpeakerSave(rows, { "them:p:1": "x".repeat(61), "them:p:2": "a\tb" }, {})).toEqual({
      ok: false,
      fields: { "them:p:1": "Keep the name to 60 characters.", "them:p:2": "Use letters, numbers and punctuation only." },
      message: null,
    });
  });

  it("refuses more than 50 names and more than 500 merges", () => {
    const rows = Array.from({ length: 51 }, (_, i) => `them:1:${i}`);
    const names = Object.fromEntries(rows.map((k) => [k, "N"]));
    expect(checkSpeakerSave(rows, names, {})).toMatchObject({ ok: false, message: "Name at most 50 speakers. Put voices together with “Same person as” first." });
    const many = Array.from({ length: 502 }, (_, i) => `them:${i}:1`);
    const merges = Object.fromEntries(many.slice(1).map((k) => [k, many[0]!]));
    expect(checkSpeakerSave(many, {}, merges)).toMatchObject({ ok: false, message: "Put at most 500 voices with another." });
  });
});
