// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  sendTranscriptButton,
  applyTurn,
  buildExcerpt,
  EXCERPT_BUDGET,
  MAX_TURNS,
  newFinishedLines,
  parseTurn,
  selectionQuoteText,
  selectionSpeaker,
  sendCooldownSeconds,
  speakerGroups,
  transcriptCopyText,
  windowOptionLabel,
  type TranscriptTurn,
} from "./transcript";

function turn(over: Partial<TranscriptTurn> = {}): TranscriptTurn {
  return { turnId: "them-1-1", speaker: "them", text: "Hello", isFinal: true, startMs: 0, endMs: 1000, ...over };
}

describe("applying turns", () => {
  it.each<[string, TranscriptTurn[], TranscriptTurn, string[]]>([
    ["a final empty update withdraws a partial", [turn({ isFinal: false })], turn({ text: "" }), []],
    ["a final empty update of an unknown turn adds nothing", [turn()], turn({ turnId: "them-1-2", text: "" }), ["Hello"]],
    ["a partial after the final is ignored", [turn({ text: "Final." })], turn({ text: "Fin", isFinal: false }), ["Final."]],
    ["a final replaces a partial", [turn({ text: "Hel", isFinal: false })], turn({ text: "Hello." }), ["Hello."]],
    ["a partial replaces a partial", [turn({ text: "H", isFinal: false })], turn({ text: "He", isFinal: false }), ["He"]],
    ["a new turn is placed by start time", [turn({ startMs: 500 })], turn({ turnId: "you-1-1", speaker: "you", text: "Hi", startMs: 100 }), ["Hi", "Hello"]],
  ])("%s", (_, before, update, texts) => {
    expect(applyTurn(before, update).map((t) => t.text)).toEqual(texts);
  });

  it("keeps 200 turns and drops the earliest", () => {
    let turns: readonly TranscriptTurn[] = [];
    for (let i = 0; i < MAX_TURNS; i += 1) turns = applyTurn(turns, turn({ turnId: `them-1-${i + 10}`, startMs: 100 + i }));
    turns = applyTurn(turns, turn({ turnId: "them-1-1", startMs: 5_000 }));
    expect(turns).toHaveLength(MAX_TURNS);
    expect(turns[0]!.turnId).toBe("them-1-11");
    expect(turns[turns.length - 1]!.turnId).toBe("them-1-1");
    // An update that starts before everything kept is itself the one dropped.
    expect(applyTurn(turns, turn({ turnId: "them-1-2", startMs: 1 }))).toHaveLength(MAX_TURNS);
    expect(applyTurn(turns, turn({ turnId: "them-1-2", startMs: 1 })).some((t) => t.turnId === "them-1-2")).toBe(false);
  });

  it("reads payloads field by field", () => {
    expect(parseTurn({ turnId: "them-1-1", speaker: "host", text: "x", isFinal: true })).toBeNull();
    expect(parseTurn({ turnId: "them-1-1", speaker: "them", text: "x", isFinal: "yes" })).toBeNull();
    expect(parseTurn({ turnId: "you-2-3", speaker: "you", text: "x", isFinal: false, startMs: 4, endMs: 9, voice: 2, emittedAtMs: 1 })).toEqual({
      turnId: "you-2-3",
      speaker: "you",
      text: "x",
      isFinal: false,
      startMs: 4,
      endMs: 9,
      voice: 2,
    });
  });
});

describe("speaker groups", () => {
  it("starts a new group when the voice changes under the same label", () => {
    const groups = speakerGroups([
      turn({ turnId: "them-3-1", voice: 1 }),
      turn({ turnId: "them-3-2", voice: 1 }),
      turn({ turnId: "them-3-3", voice: 2 }),
      turn({ turnId: "you-3-1", speaker: "you" }),
      turn({ turnId: "them-3-4", person: 7 }),
    ]);
    expect(groups.map((g) => [g.label, g.turns.length])).toEqual([
      ["Them", 2],
      ["Them", 1],
      ["You", 1],
      ["Them", 1],
    ]);
  });

  it("copies as labelled groups separated by blank lines", () => {
    const text = transcriptCopyText([
      turn({ turnId: "you-1-1", speaker: "you", text: "Hi.", startMs: 10 }),
      turn({ text: "Hello.", startMs: 0 }),
      turn({ turnId: "them-1-2", text: "Price?", startMs: 20 }),
    ]);
    expect(text).toBe("Them\nHello.\n\nYou\nHi.\n\nThem\nPrice?");
  });
});

describe("transcript excerpt", () => {
  it("keeps the turns that end inside the window, in start order, with collapsed white space", () => {
    const excerpt = buildExcerpt(
      [
        turn({ turnId: "them-1-1", text: "Too old.", startMs: 0, endMs: 10_000 }),
        turn({ turnId: "them-1-2", text: "  How   much\nis it? ", startMs: 30_000, endMs: 40_500 }),
        turn({ turnId: "you-1-1", speaker: "you", text: "Ten.", startMs: 41_000, endMs: 45_000, person: 3 }),
        turn({ turnId: "you-1-2", speaker: "you", text: "   ", startMs: 50_000, endMs: 70_000 }),
      ],
      30,
    );
    // The blank turn is dropped before the latest end is taken.
    expect(excerpt).toEqual({
      seconds: 30,
      lines: [
        { speaker: "them", label: "Them", text: "How much is it?" },
        { speaker: "you", label: "You", text: "Ten.", voice: 3 },
      ],
    });
  });

  it("sends a single long turn as an ellipsis and its tail within the budget", () => {
    const long = `${"a".repeat(3000)}${"b".repeat(8000)}`;
    const excerpt = buildExcerpt([turn({ text: long })], 30)!;
    const text = excerpt.lines[0]!.text;
    expect(text.startsWith("…b")).toBe(true);
    expect("Them: ".length + text.length).toBe(EXCERPT_BUDGET);
    expect(long.endsWith(text.slice(1))).toBe(true);
  });

  it("never starts the cut tail inside a surrogate pair", () => {
    // Room for the tail is 8000 - "Them: " - "…" = 7993 units; make the cut fall on a low surrogate.
    const long = "x".repeat(100) + "😀".repeat(4500);
    const text = buildExcerpt([turn({ text: long })], 30)!.lines[0]!.text;
    const first = text.charCodeAt(1);
    expect(first >= 0xdc00 && first <= 0xdfff).toBe(false);
    expect(text.length).toBeLessThanOrEqual(EXCERPT_BUDGET - "Them: ".length);
  });

  it("stops at the first line that does not fit, cutting it only when 40 characters fit", () => {
    const newest = turn({ turnId: "them-1-3", text: "n".repeat(7980), startMs: 20, endMs: 30 });
    const older = turn({ turnId: "them-1-2", text: "o".repeat(100), startMs: 10, endMs: 20 });
    expect(buildExcerpt([older, newest], 30)!.lines).toHaveLength(1);
    const roomy = turn({ turnId: "them-1-3", text: "n".repeat(7900), startMs: 20, endMs: 30 });
    const lines = buildExcerpt([older, roomy], 30)!.lines;
    expect(lines).toHaveLength(2);
    expect(lines[0]!.text.startsWith("…o")).toBe(true);
    const total = lines.map((l) => `${l.label}: ${l.text}`).join("\n").length;
    expect(total).toBeLessThanOrEqual(EXCERPT_BUDGET);
  });

  it("gives no excerpt without text", () => {
    expect(buildExcerpt([turn({ text: "  " })], 30)).toBeNull();
  });

  it.each([
    [10, 3, "10 sec"],
    [30, 5, "30 sec"],
    [60, 6, "1 min"],
    [180, 10, "3 min"],
    [45, 10, "45 sec"],
  ])("window %i s: cooldown %i s, shown as %s", (seconds, cooldown, label) => {
    expect(sendCooldownSeconds(seconds)).toBe(cooldown);
    expect(windowOptionLabel(seconds)).toBe(label);
  });
});

describe("quoting a transcript selection", () => {
  it.each([
    ["Them\n\n\nHow much?\n\nYou\nTen.", "Them\nHow much?\nYou\nTen."],
    ["  spaced  ", "spaced"],
    ["\n\n", ""],
  ])("%j -> %j", (selected, quote) => {
    expect(selectionQuoteText(selected)).toBe(quote);
  });

  it("cuts to 2,000 characters without splitting a surrogate pair", () => {
    expect(selectionQuoteText("a".repeat(1999) + "😀" + "b")).toBe("a".repeat(1999));
  });

  it.each([
    ["them", "them", "them"],
    ["you", "them", undefined],
    [null, "you", undefined],
  ] as const)("ends in %s and %s: speaker %s", (start, end, speaker) => {
    expect(selectionSpeaker(start, end)).toBe(speaker);
  });
});

describe("the Send transcript button", () => {
  const ready = { live: true, overlayReady: true, hasText: true, streaming: false, cooldownLeft: 0, window: 60, binding: "Ctrl+Shift+S", shortcutUnavailable: false };
  it.each<[string, Partial<typeof ready>, boolean, string]>([
    ["outside the desktop", { live: false }, false, "Send transcript needs the Olvarn desktop app."],
    ["starting", { overlayReady: false, hasText: false }, false, "Olvarn is still starting."],
    ["nothing heard", { hasText: false }, false, "Nothing transcribed yet. Turn on system audio or your microphone."],
    ["an answer streaming", { streaming: true, cooldownLeft: 3 }, false, "Wait for the answer to finish, then send the transcript."],
    ["cooling down", { cooldownLeft: 4 }, false, "Sent. Ready again in 4 s."],
    ["ready", {}, true, "Send the latest 1 minute of the call to Olvarn (Ctrl+Shift+S)."],
    ["ready, its shortcut held by another program", { shortcutUnavailable: true, window: 30 }, true, "Send the latest 30 seconds of the call to Olvarn. Ctrl+Shift+S is in use by another app."],
  ])("%s", (_, over, enabled, title) => {
    expect(sendTranscriptButton({ ...ready, ...over })).toEqual({ enabled, title });
  });
});

describe("the lines a screen reader hears", () => {
  const ids = (lines: TranscriptTurn[]) => lines.map((t) => t.turnId);
  it.each<[string, string[] | null, TranscriptTurn[], string[]]>([
    ["none when the panel is first drawn", null, [turn()], []],
    ["the other side's line once it is finished", [], [turn()], ["them-1-1"]],
    ["not a line still being written", [], [turn({ isFinal: false })], []],
    ["not the user's own line", [], [turn({ turnId: "you-1-1", speaker: "you" })], []],
    ["not a line heard before", ["them-1-1"], [turn(), turn({ turnId: "them-1-2" })], ["them-1-2"]],
    ["every new finished line, in order", [], [turn(), turn({ turnId: "you-1-1", speaker: "you" }), turn({ turnId: "them-1-2" })], ["them-1-1", "them-1-2"]],
  ])("%s", (_, before, turns, heard) => {
    const out = newFinishedLines(before && new Set(before), turns);
    expect(ids(out.lines)).toEqual(heard);
    expect(newFinishedLines(out.seen, turns).lines).toEqual([]);
  });
});
