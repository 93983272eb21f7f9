// @vitest-environment node
import { describe, expect, it } from "vitest";
import { parseBillingAccount } from "../lib/billing";
import { DEFAULT_BINDINGS } from "../lib/shortcuts";
import { accountRecord } from "../test/billingFixtures";
import type { Citation } from "./vyrs";
import { canSend, composerPlaceholder, displayedAnswer, exchangeErrorText, offersRetry, overLimitNote, threadNews } from "./chatDisplay";
import type { Exchange, ExchangeStatus } from "./chatModel";
import { parseListeningStatus, sessionSummary } from "./listening";
import { editionOf, gripSize, layoutClasses, layoutFor, logicalSize, pageZoom } from "./overlayLayout";
import { shortcutRows } from "./SessionControls";
import { tooltipPlace, tooltipText, type Box } from "./Tooltips";
import { answersAvailableAgain, refreshesUsage, TRANSCRIPTION_BACK, TRANSCRIPTION_USED_UP, transcriptionBlockedText, transcriptionLimitNotice } from "./usageLimits";

const source = { sourceRef: "S1", knowledgeBaseId: "k", documentId: "d", name: "Guide", indexRevision: 1, chunkPosition: null };
const cite = (over: Partial<Citation> = {}): Citation => ({ sourceRef: "S1", quote: "q", page: 4, heading: "Setup", source, ...over });

describe("trailing sources line", () => {
  it.each<[string, string, Citation[] | undefined, string]>([
    ["a line naming exactly the cited sources is cut", "Do this.\n\nSource: Guide › Setup, p. 4", [cite(), cite()], "Do this."],
    ["a differing line stays", "Do this.\n\nSource: Guide, p. 4", [cite()], "Do this.\n\nSource: Guide, p. 4"],
    ["two sources are joined by a semicolon", "A\n\nSource: Guide › Setup, p. 4; Guide", [cite(), cite({ heading: "", page: null })], "A"],
    ["no citations keep the answer", "A\n\nSource: Guide", undefined, "A\n\nSource: Guide"],
  ])("%s", (_, answer, citations, shown) => {
    expect(displayedAnswer(answer, citations)).toBe(shown);
  });
});

describe("exchange errors", () => {
  it.each<[string, { error?: string; errorReason?: string; vyrId?: string }, string | null, string, boolean]>([
    ["a plain failure shows its text and Retry", { error: "Busy." }, null, "Busy.", true],
    ["used-up answers show the usage text, no Retry", { error: "Used up.", errorReason: "answers-used-up" }, "You've used your 50 free AI answers.", "You've used your 50 free AI answers.", false],
    ["without a usage text the error stays", { error: "Used up.", errorReason: "answers-used-up" }, null, "Used up.", false],
    ["card exchanges never retry", { error: "Bad.", vyrId: "v" }, null, "Bad.", false],
  ])("%s", (_, e, usage, text, retry) => {
    expect(exchangeErrorText(e, usage)).toBe(text);
    expect(offersRetry({ ...e, status: "error" })).toBe(retry);
  });
});

describe("composer", () => {
  type State = Parameters<typeof canSend>[0];
  const base: State = { text: "", quotes: [], screenshots: 0, files: [], readingFiles: false };
  it.each<[string, Partial<State>, boolean, string | null]>([
    ["nothing to send", {}, false, null],
    ["a screenshot alone", { screenshots: 1 }, true, null],
    ["files still loading", { text: "Hi", readingFiles: true }, false, null],
    ["quotes over the limit", { quotes: [{ id: "q", text: "x".repeat(7990) }], text: "Why?" }, false, "Shorten the quotes to send."],
    ["a typed message over the limit", { text: "x".repeat(8001) }, false, "Shorten your message to send (8,000 characters total)."],
    ["a file over the limit", { files: [{ id: "f", name: "a.txt", size: 1, text: "x".repeat(7000) }], text: "y".repeat(1000) }, false, "Shorten your message or remove a file to send (8,000 characters total)."],
  ])("%s", (_, over, sendable, note) => {
    const state: State = { ...base, ...over };
    expect(canSend(state)).toBe(sendable);
    expect(overLimitNote(state)).toBe(note);
  });

  it.each<[boolean, number, number, string, string]>([
    [false, 1, 1, "Ctrl+Shift+Enter", "Press Ctrl+Shift+Enter and ask anything…"],
    [false, 0, 0, "", "Ask anything…"],
    [true, 1, 1, "Ctrl+Shift+Enter", "Ask about the screenshot, or send as is…"],
    [true, 0, 2, "Ctrl+Shift+Enter", "Ask about the quote, or send as is…"],
    [true, 0, 0, "Ctrl+Shift+Enter", "Ask anything…"],
  ])("placeholder focused=%s shots=%i quotes=%i binding=%j", (focused, shots, quotes, binding, text) => {
    expect(composerPlaceholder(focused, shots, quotes, binding)).toBe(text);
  });
});

describe("tooltips", () => {
  it.each<[string, string, string | null, string]>([
    ["a placeholder becomes the binding", "Press {toggleVyr} to focus it.", null, "Press Ctrl+Shift+Space to focus it."],
    ["a shortcut action is appended", "Copy this answer to your clipboard.", "copyAnswer", "Copy this answer to your clipboard (Ctrl+Shift+C)."],
    ["no second copy of a binding already named", "Copy (Ctrl+Shift+C) now.", "copyAnswer", "Copy (Ctrl+Shift+C) now."],
    ["an unknown placeholder stays", "Use {nothing}.", null, "Use {nothing}."],
  ])("%s", (_, text, action, shown) => {
    expect(tooltipText(text, DEFAULT_BINDINGS, action)).toBe(shown);
  });

  it("sits centred under its element and flips above it near the bottom", () => {
    const view = { width: 800, height: 600 };
    expect(tooltipPlace({ left: 100, top: 10, width: 40, height: 20 }, { width: 100, height: 30 }, view)).toEqual({ left: 70, top: 38, width: 260 });
    expect(tooltipPlace({ left: 100, top: 560, width: 40, height: 20 }, { width: 100, height: 30 }, view).top).toBe(522);
    // Kept 10 px inside the window, narrower on a narrow window.
    expect(tooltipPlace({ left: 0, top: 0, width: 10, height: 10 }, { width: 200, height: 30 }, { width: 250, height: 400 })).toEqual({ left: 10, top: 18, width: 230 });
  });

  // Elements with room neither under nor over them: the window's whole height, or nearly. Where
  // there is room beside them, the tooltip is drawn there, inside the window.
  it.each<[string, Box, { width: number; height: number }, boolean]>([
    ["a tall field at the left", { left: 10, top: 20, width: 200, height: 280 }, { width: 200, height: 48 }, true],
    ["a tall field at the right", { left: 270, top: 20, width: 200, height: 280 }, { width: 200, height: 48 }, true],
    ["a field the window's width and height", { left: 0, top: 0, width: 480, height: 320 }, { width: 200, height: 48 }, false],
    ["a line across the window's middle", { left: 0, top: 140, width: 480, height: 40 }, { width: 260, height: 150 }, false],
  ])("never covers %s", (_, target, tip, inside) => {
    const view = { width: 480, height: 320 };
    const at = tooltipPlace(target, tip, view);
    const shown = Math.min(tip.width, at.width);
    const apart = at.left >= target.left + target.width || at.left + shown <= target.left || at.top >= target.top + target.height || at.top + tip.height <= target.top;
    expect(apart).toBe(true);
    if (inside) expect([at.left >= 0, at.top >= 0, at.left + shown <= view.width, at.top + tip.height <= view.height]).toEqual([true, true, true, true]);
  });

  it("goes to the next place that fits rather than over a message it must leave readable", () => {
    const view = { width: 800, height: 600 };
    const button = { left: 600, top: 110, width: 90, height: 28 };
    const tip = { width: 260, height: 40 };
    // The list's "nothing here yet" line under the button: the tooltip goes above it instead.
    const message = { left: 600, top: 160, width: 190, height: 20 };
    expect(tooltipPlace(button, tip, view, [message])).toEqual({ left: 515, top: 62, width: 260 });
    // A warning above as well: beside the button, on its left, where there is room.
    const warning = { left: 0, top: 50, width: 800, height: 18 };
    expect(tooltipPlace(button, tip, view, [message, warning])).toEqual({ left: 332, top: 104, width: 260 });
    // A message everywhere it fits: the place that covers the least of it.
    const tall = { left: 0, top: 100, width: 800, height: 70 };
    expect(tooltipPlace(button, tip, view, [tall, warning])).toEqual({ left: 515, top: 62, width: 260 });
    // Covered the same wherever it fits: the first place, as without messages.
    expect(tooltipPlace(button, tip, view, [{ left: 0, top: 0, width: 800, height: 600 }])).toEqual(tooltipPlace(button, tip, view));
  });
});

describe("layout by size", () => {
  it.each<[number, number, string]>([
    [1200, 0, ""],
    [1000, 0, "overlay--compact"],
    [800, 0, "overlay--compact overlay--no-optional"],
    [720, 0, "overlay--compact overlay--no-optional overlay--stacked"],
    [620, 0, "overlay--compact overlay--no-optional overlay--stacked overlay--icon-tabs"],
    [500, 0, "overlay--compact overlay--no-optional overlay--stacked overlay--icon-tabs overlay--no-floating-hint"],
    [440, 0, "overlay--compact overlay--no-optional overlay--stacked overlay--icon-tabs overlay--no-floating-hint overlay--no-latency"],
    [0, 0, ""],
    // Below 600 px high, chat and transcript keep the whole height side by side, even on a
    // narrow window; 440 px high or less, the bar and the panels tighten.
    [480, 600, "overlay--compact overlay--no-optional overlay--stacked overlay--icon-tabs overlay--no-floating-hint"],
    [480, 599, "overlay--compact overlay--no-optional overlay--icon-tabs overlay--no-floating-hint"],
    [480, 440, "overlay--compact overlay--no-optional overlay--short overlay--icon-tabs overlay--no-floating-hint"],
    [800, 320, "overlay--compact overlay--no-optional overlay--short"],
  ])("%i by %i px", (width, height, classes) => {
    expect(layoutClasses(layoutFor(width, height))).toBe(classes);
  });

  it("selects the second edition only by its exact name", () => {
    expect([editionOf("mavrel+"), editionOf("Olvarn"), editionOf("Mavrel+"), editionOf(null)]).toEqual(["mavrel", "normal", "normal", "normal"]);
  });

  it("never resizes the window below the overlay's smallest size, 480 by 320", () => {
    expect(gripSize({ width: 640, height: 480 }, 25.4, -10.6)).toEqual({ width: 665, height: 469 });
    expect(gripSize({ width: 640, height: 480 }, -1000, -1000)).toEqual({ width: 480, height: 320 });
    expect(logicalSize({ width: 1280, height: 960 }, 2)).toEqual({ width: 640, height: 480 });
    expect(logicalSize({ width: "wide" }, 1)).toBeNull();
  });

  it.each<[string, number, { width: number; height: number }]>([
    ["text at its own size", 1, { width: 480, height: 320 }],
    ["text twice as large", 2, { width: 960, height: 640 }],
    ["a scale that rounds up", 1.333, { width: 640, height: 427 }],
    ["a zoom not known", Number.NaN, { width: 480, height: 320 }],
  ])("keeps the page's smallest size with %s", (_, zoom, smallest) => {
    expect(gripSize({ width: 1200, height: 800 }, -2000, -2000, zoom)).toEqual(smallest);
    expect(gripSize({ width: 1200, height: 800 }, 10, 10, zoom)).toEqual({ width: 1210, height: 810 });
  });

  it("reads the page's zoom as the window's width over the page's", () => {
    expect([pageZoom(960, 480), pageZoom(480, 480), pageZoom(0, 480), pageZoom(480, 0)]).toEqual([2, 1, 1, 1]);
  });
});

describe("usage limits", () => {
  const account = (answers: object) => parseBillingAccount(accountRecord({ answers }))!;
  const now = Date.parse("2026-12-16T10:00:00Z");
  it.each<[string, object, boolean]>([
    ["available", { available: true, unlimited: false, included: 50, remaining: 10 }, true],
    ["unlimited", { available: false, unlimited: true }, true],
    ["answers remaining", { available: false, unlimited: false, included: 50, remaining: 1 }, true],
    ["none remaining", { available: false, unlimited: false, included: 50, remaining: 0 }, false],
    ["slowed down until later", { available: true, slowedUntil: "2026-12-16T10:05:00Z" }, false],
    ["a slow-down already over", { available: true, slowedUntil: "2026-12-16T09:55:00Z" }, true],
  ])("answers %s", (_, answers, again) => {
    expect(answersAvailableAgain(account(answers), now)).toBe(again);
  });

  it.each<[string, Parameters<typeof transcriptionBlockedText>[0], string | null, string | null]>([
    ["a limit pause with the server's text", { limitPause: true, backDuringPause: false, unavailableAtStart: false, statusMessage: "Hours are used up." }, "Hours are used up.", "Hours are used up."],
    ["a limit pause without text", { limitPause: true, backDuringPause: false, unavailableAtStart: false, statusMessage: undefined }, TRANSCRIPTION_USED_UP, null],
    ["time again during the pause", { limitPause: true, backDuringPause: true, unavailableAtStart: false, statusMessage: "x" }, null, TRANSCRIPTION_BACK],
    ["unavailable at start", { limitPause: false, backDuringPause: false, unavailableAtStart: true, statusMessage: undefined }, TRANSCRIPTION_USED_UP, null],
    ["nothing limits", { limitPause: false, backDuringPause: false, unavailableAtStart: false, statusMessage: undefined }, null, null],
  ])("%s", (_, facts, blocked, notice) => {
    expect(transcriptionBlockedText(facts)).toBe(blocked);
    expect(transcriptionLimitNotice(facts)).toBe(notice);
  });

  it("refreshes the summary while a channel is on, transcription is blocked or answers are limited", () => {
    expect(refreshesUsage(false, false, undefined)).toBe(false);
    expect(refreshesUsage(true, false, undefined)).toBe(true);
    expect(refreshesUsage(false, true, undefined)).toBe(true);
    expect(refreshesUsage(false, false, { answers: false, reason: "r", message: "m" })).toBe(true);
    expect(refreshesUsage(false, false, { answers: true, reason: "r", message: "m" })).toBe(false);
  });
});

describe("menu figures", () => {
  it.each<[string, unknown, string]>([
    ["no statistics", undefined, "No session yet"],
    ["one turn, no lag", { startedAtMs: 0, turns: { them: 1, you: 0 } }, "3 min · 1 turn"],
    ["turns of both sides and the lag", { startedAtMs: 0, turns: { them: 4, you: 3 }, lagMsAvg: 412.6 }, "3 min · 7 turns · lag ~413 ms"],
    ["unreadable turns", { startedAtMs: 0, turns: { them: "4" } }, "No session yet"],
  ])("session summary: %s", (_, session, text) => {
    const status = parseListeningStatus({ state: "listening", session })!;
    expect(sessionSummary(status.session, 200_000)).toBe(text);
  });

  it("lists each shortcut group with the current bindings", () => {
    const rows = shortcutRows("window", { ...DEFAULT_BINDINGS, answer: "Ctrl+Shift+Q" });
    expect(rows[0]).toEqual(["Suggest an answer", "Ctrl+Shift+Q"]);
    expect(shortcutRows("desktop", DEFAULT_BINDINGS).map((r) => r[0])).toContain("Switch between Olvarn and TeleVyr");
  });
});

describe("what the thread announces", () => {
  const exchange = (id: string, status: ExchangeStatus, over: Partial<Exchange> = {}): Exchange => ({ id, question: "", quotes: [], answer: "", status, ...over });
  const card = (id: string, status: ExchangeStatus, answer = "") => exchange(id, status, { vyrId: id, quotes: [{ id: `quote-${id}`, text: `Question ${id}?` }], answer });
  const seen = (pairs: [string, ExchangeStatus][]) => new Map(pairs);
  it.each<[string, [string, ExchangeStatus][] | null, Exchange[], string | null]>([
    ["nothing when first drawn, whatever is there", null, [card("a", "suggested"), card("b", "done", "Yes.")], null],
    ["a card that arrived", [], [card("a", "suggested")], "Question from the call: Question a?"],
    ["a card that arrived already being answered", [], [card("a", "streaming", "It")], "Question from the call: Question a?"],
    ["nothing for more words of an answer", [["a", "streaming"]], [card("a", "streaming", "It is ten")], null],
    ["a card's answer once it finished, as plain text", [["a", "streaming"]], [card("a", "done", "It is **ten** `euros`.")], "Answer: It is ten euros."],
    ["nothing for an answer already told", [["a", "done"]], [card("a", "done", "It is ten euros.")], null],
    ["a card that finished without words", [["a", "streaming"]], [card("a", "done")], "Answer: No answer was written."],
    ["a typed question's answer", [["q", "streaming"]], [exchange("q", "done", { question: "Why?", answer: "Because." })], "Answer: Because."],
    ["a typed question answered at once", [], [exchange("q", "done", { question: "Why?", answer: "Because." })], "Answer: Because."],
    ["nothing for a typed question sent", [], [exchange("q", "streaming", { question: "Why?" })], null],
    ["nothing for a stopped or failed answer", [["a", "streaming"], ["q", "streaming"]], [card("a", "stopped", "It"), exchange("q", "error", { error: "x" })], null],
    ["two at once, in the thread's order", [["a", "streaming"]], [card("a", "done", "Yes."), card("b", "suggested")], "Answer: Yes. Question from the call: Question b?"],
  ])("%s", (_, before, exchanges, news) => {
    const out = threadNews(before && seen(before), exchanges);
    expect(out.news).toBe(news);
    // Told once: the same exchanges looked at again are no news.
    expect(threadNews(out.seen, exchanges).news).toBeNull();
  });
});
