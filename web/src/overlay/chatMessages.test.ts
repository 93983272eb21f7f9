// @vitest-environment node
import { describe, expect, it } from "vitest";
import { composeQuestion, exchangeMessages, HISTORY_CHARS, meetingExchange, plainHistory } from "./chatMessages";
import type { Exchange } from "./chatModel";

function exchange(over: Partial<Exchange> = {}): Exchange {
  return { id: "e", question: "What is it?", quotes: [], answer: "An answer.", status: "done", ...over };
}

describe("composed question text", () => {
  it.each<[string, Parameters<typeof composeQuestion>[0], string]>([
    ["a plain question is trimmed", { question: "  Price?  ", quotes: [] }, "Price?"],
    ["screenshots without text ask about the screen", { question: " ", quotes: [], screenshots: 2 }, "Help me with what's on my screen."],
    ["nothing gives nothing", { question: "", quotes: [] }, ""],
    [
      "quotes come first, labelled by speaker",
      { question: "", quotes: [{ id: "1", speaker: "them", text: "Price?" }, { id: "2", text: "Hmm" }] },
      'Quoted from the meeting transcript ("Them" is the other people, "You" is the user):\nThem: "Price?"\n"Hmm"\n\nHelp me respond to this.',
    ],
    [
      "files precede the text",
      { question: "", quotes: [], files: [{ id: "f", name: 'a "b".txt', size: 3, text: "abc" }] },
      'Attached file "a \\"b\\".txt":\nabc\n\nHelp me with the attached files.',
    ],
  ])("%s", (_, input, expected) => {
    expect(composeQuestion(input)).toBe(expected);
  });

  it("counts quotes towards the 8,000-character limit", () => {
    const text = composeQuestion({ question: "q".repeat(7990), quotes: [{ id: "1", speaker: "them", text: "x".repeat(20) }] });
    expect(text.length).toBeGreaterThan(8000);
  });
});

describe("plain history", () => {
  it("skips unfinished and blank answers and keeps order", () => {
    const history = plainHistory([
      exchange({ id: "1", question: "First?", answer: "One." }),
      exchange({ id: "2", status: "error", answer: "bad" }),
      exchange({ id: "3", answer: "  " }),
      exchange({ id: "4", question: "Second?", answer: "Two.", status: "stopped" }),
    ]);
    expect(history.map((m) => m.text)).toEqual(["First?", "One.", "Second?", "Two."]);
  });

  it("stops before the character budget instead of skipping to older, shorter exchanges", () => {
    // Each answer is carried cut to 8,000 characters; four of these nearly fill the budget.
    const big = "b".repeat(7950);
    const newest = [1, 2, 3, 4].map((n) => exchange({ id: `new${n}`, question: "New?", answer: big }));
    const history = plainHistory([
      exchange({ id: "old", question: "Old?", answer: "Short." }),
      exchange({ id: "mid", question: "Mid?", answer: "m".repeat(500) }),
      ...newest,
    ]);
    expect(history).toHaveLength(8);
    expect(history.reduce((n, m) => n + m.text.length, 0)).toBeLessThanOrEqual(HISTORY_CHARS);
    expect(history.some((m) => m.text === "Old?")).toBe(false);
  });

  it("notes screenshots and carries a sent transcript as its own message", () => {
    const messages = exchangeMessages(
      exchange({
        question: "",
        screenshots: [{ id: "s1" }, { id: "s2" }],
        transcript: { seconds: 30, lines: [{ speaker: "them", label: "Them", text: "Price?" }] },
      }),
    );
    expect(messages).toEqual([
      { role: "transcript", text: "Them: Price?", seconds: 30 },
      { role: "user", text: "(Sent with 2 screenshots, not included here.)" },
      { role: "assistant", text: "An answer." },
    ]);
  });
});

describe("exchanges recorded into the meeting", () => {
  const id = "0b5c3f57-1d5f-4f8e-9a53-2f8a8e7b9d10";
  it.each<[string, Partial<Exchange>, boolean]>([
    ["a finished typed exchange", {}, true],
    ["a stopped exchange with a partial answer", { status: "stopped", answer: "Part" }, true],
    ["a card exchange", { vyrId: "vyr-1-1" }, false],
    ["a blank answer", { answer: " " }, false],
    ["an exchange an error broke off without a word or a sentence", { status: "error", answer: "" }, false],
    ["an id that is not a UUID", { id: "e-1" }, false],
  ])("%s: recorded %s", (_, over, recorded) => {
    expect(meetingExchange(exchange({ id, ...over })) !== null).toBe(recorded);
  });

  it.each<[string, Partial<Exchange>, string]>([
    ["with what it had written", { answer: "Lead with", error: "The answer stopped." }, "Lead with"],
    ["with the error shown in place of an answer", { answer: " ", error: "The answer stopped." }, "The answer stopped."],
  ])("an exchange an error broke off is recorded as it was shown: %s", (_, over, answer) => {
    expect(meetingExchange(exchange({ id, status: "error", ...over }))).toMatchObject({ id, status: "error", answer });
  });

  it("merges a sent transcript's lines by speaker and voice", () => {
    const lines = [
      { speaker: "them" as const, label: "Them", text: "Hello.", voice: 1 },
      { speaker: "them" as const, label: "Them", text: "Price?", voice: 1 },
      { speaker: "them" as const, label: "Them", text: "Other voice.", voice: 2 },
      { speaker: "you" as const, label: "You", text: "Ten." },
    ];
    const recorded = meetingExchange(exchange({ id, transcript: { seconds: 30, lines }, askedAtMs: 5 }))!;
    expect(recorded.quotes).toEqual([
      { speaker: "them", text: "Hello. Price?" },
      { speaker: "them", text: "Other voice." },
      { speaker: "you", text: "Ten." },
    ]);
    expect(recorded).toMatchObject({ id, screenshotCount: 0, status: "done", askedAtMs: 5 });
  });
});

describe("screenshots in the history", () => {
  it("puts up to 3 ids on the user messages of the 6 newest exchanges, newest first", () => {
    const shots = (...ids: string[]) => ids.map((id) => ({ id }));
    const list = [
      exchange({ id: "old", screenshots: shots("s0") }),
      ...[1, 2, 3, 4, 5].map((n) => exchange({ id: `e${n}` })),
      exchange({ id: "mid", screenshots: shots("s1", "s2") }),
      exchange({ id: "new", screenshots: shots("s3", "s4") }),
    ];
    const history = plainHistory(list, true);
    const carried = history.filter((m) => m.screenshots).map((m) => m.screenshots);
    expect(carried).toEqual([["s1"], ["s3", "s4"]]);
    // Without the flag no ids travel.
    expect(plainHistory(list).some((m) => m.screenshots)).toBe(false);
  });
});
