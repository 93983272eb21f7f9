import { afterEach, describe, expect, it } from "vitest";
import {
  appendTemplate,
  chatEntries,
  clockText,
  durationText,
  groupActionItems,
  instructionsProblem,
  listMeetings,
  meetingMessage,
  meetingTitle,
  notesText,
  parseMeetingDetail,
  parseMeetingSummary,
  speakerLabels,
  statusText,
  titleProblem,
  transcriptRuns,
  transcriptText,
  whenText,
  whoWasThereTemplate,
  type MeetingNotes,
  type Turn,
} from "./meetingModel";
import { FakeNative } from "../test/fakeNative";
import { summary } from "../test/recordFixtures";


afterEach(() => FakeNative.uninstall());

describe("meeting records", () => {
  it.each([
    ["an upper-case id", { id: "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D" }],
    ["an unknown status", { status: "paused" }],
    ["an unknown notes status", { notesStatus: "done" }],
    ["a start that does not parse", { startedAt: "yesterday" }],
    ["a missing end", { endedAt: undefined }],
    ["a negative count", { turnCount: -1 }],
    ["a fractional count", { vyrCount: 1.5 }],
    ["a numeric title", { title: 5 }],
  ])("drops a summary with %s", (_, over) => {
    expect(parseMeetingSummary(summary(over))).toBeNull();
  });

  it("reads missing or invalid named speakers and rewrites as 0", () => {
    expect(parseMeetingSummary(summary({ namedSpeakers: "x", notesRewrites: undefined }))).toMatchObject({ namedSpeakers: 0, notesRewrites: 0 });
  });

  it("keeps valid parts of a detail and drops the broken ones", () => {
    const detail = parseMeetingDetail({
      ...summary(),
      agentExists: false,
      notes: {
        status: "ready",
        failure: null,
        overview: "We agreed.",
        topics: [{ title: "Budget", startMs: 61_000, points: ["Up 5%", 3] }, { title: 4 }, { title: "Late", startMs: -1, points: [] }],
        actionItems: [{ owner: "You", task: "Send deck", due: "Friday" }, { owner: "Bo" }],
        truncated: false,
        writtenAt: null,
        instructions: "   ",
      },
      speakerNames: { "them:p:1": "Ana" },
      speakerGroups: { "them:1:2": "them:p:1" },
      speakerSimilarity: { persons: [1, 1], scores: [[1, 0], [0, 1]] },
      turns: [
        { turnId: "t-1-1", speaker: "you", text: "Hi", startMs: 0, endMs: 10, voice: 2, person: 3 },
        { turnId: "t-1-2", speaker: "them", text: "Hello", startMs: 20, endMs: 30, voice: 2, person: 100 },
        { turnId: "t-1-3", speaker: "nobody", text: "?", startMs: 0, endMs: 0 },
      ],
      vyrs: [],
      messages: [],
    });
    expect(detail).not.toBeNull();
    expect(detail!.notes.topics).toEqual([{ title: "Budget", startMs: 61_000, points: ["Up 5%"] }]);
    expect(detail!.notes.actionItems).toHaveLength(1);
    expect(detail!.notes.instructions).toBeNull();
    expect(detail!.speakerSimilarity).toBeNull();
    expect(detail!.turns).toEqual([
      { turnId: "t-1-1", speaker: "you", text: "Hi", startMs: 0, endMs: 10, voice: null, person: null },
      { turnId: "t-1-2", speaker: "them", text: "Hello", startMs: 20, endMs: 30, voice: 2, person: null },
    ]);
  });

  it("fails a detail without its notes or agent flag", () => {
    expect(parseMeetingDetail({ ...summary(), notes: { status: "ready" } })).toBeNull();
    expect(parseMeetingDetail({ ...summary(), agentExists: true, notes: { status: "nope" } })).toBeNull();
  });

  it("lists through the tunnel, dropping invalid items and counting them apart", async () => {
    const native = new FakeNative().install();
    native.handle("api_request", () => ({ status: 200, body: { meetings: [summary(), summary({ id: "bad" })], total: 7 } }));
    await expect(listMeetings()).resolves.toMatchObject({ total: 6, unreadable: 1, meetings: [{ id: summary().id }] });
    expect(native.calls.find((c) => c.cmd === "api_request")?.args).toEqual({ method: "GET", path: "/meetings", body: null });
  });

  it.each([
    [404, "meeting-not-found", "That meeting no longer exists."],
    [404, null, "That meeting no longer exists."],
    [409, "notes-limit", "These notes have been written again 5 times. That's the limit for one meeting."],
    [409, "other", "Could not reach Olvarn's server. Check your connection and retry."],
    [503, "notes-unavailable", "Olvarn can't write notes right now. Try again later."],
    [503, null, "Could not reach Olvarn's server. Check your connection and retry."],
    [429, "slow", "Too many requests at once. Wait a moment and retry."],
  ])("status %i reason %s: %s", (status, reason, sentence) => {
    expect(meetingMessage(status, reason)).toBe(sentence);
  });
});

describe("display texts", () => {
  it.each([
    [0, "Under a minute"],
    [59_999, "Under a minute"],
    [60_000, "1 min"],
    [59 * 60_000 + 59_000, "59 min"],
    [60 * 60_000, "1 h"],
    [125 * 60_000, "2 h 5 min"],
  ])("duration %i ms is %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    [0, "00:00"],
    [61_500, "01:01"],
    [3_600_000, "1:00:00"],
    [3_723_000, "1:02:03"],
  ])("clock %i ms is %s", (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });

  it.each([
    [{ status: "live", notesStatus: "ready" }, "In progress"],
    [{ status: "ended", notesStatus: "queued" }, "Writing notes…"],
    [{ status: "ended", notesStatus: "writing" }, "Writing notes…"],
    [{ status: "ended", notesStatus: "failed" }, "Notes failed"],
    [{ status: "ended", notesStatus: "ready" }, "Notes ready"],
    [{ status: "ended", notesStatus: "empty" }, "No transcript"],
    [{ status: "ended", notesStatus: "pending" }, "Ended"],
  ] as const)("status %j reads %s", (m, text) => {
    expect(statusText(m)).toBe(text);
  });

  it("titles by the user's title, then the notes title, then the date", () => {
    const start = "2026-12-10T14:05:00";
    expect(meetingTitle({ title: "  Renewal ", notesTitle: "Notes", startedAt: start })).toBe("Renewal");
    expect(meetingTitle({ title: " ", notesTitle: " Notes ", startedAt: start })).toBe("Notes");
    expect(meetingTitle({ title: null, notesTitle: null, startedAt: start }, "en-US")).toBe("Meeting on Dec 10, 2026, 2:05 PM");
  });

  it("says today and yesterday in the local calendar", () => {
    const now = new Date(2026, 11, 10, 9, 0);
    expect(whenText(new Date(2026, 11, 10, 8, 30).toISOString(), now, "en-US")).toBe("Today, 8:30 AM");
    expect(whenText(new Date(2026, 11, 9, 23, 59).toISOString(), now, "en-US")).toBe("Yesterday, 11:59 PM");
    expect(whenText(new Date(2026, 11, 1, 7, 5).toISOString(), now, "en-US")).toBe("Dec 1, 2026, 7:05 AM");
  });
});

describe("notes", () => {
  const notes: MeetingNotes = {
    status: "ready",
    failure: null,
    overview: "We agreed on the plan.",
    topics: [
      { title: "Budget", startMs: 65_000, points: ["Up 5%", "Review in May"] },
      { title: "Hiring", startMs: null, points: [] },
    ],
    actionItems: [
      { owner: "Bo", task: "Book room", due: "" },
      { owner: "you", task: "Send deck", due: "Friday" },
      { owner: "", task: "Check numbers", due: "" },
      { owner: "You", task: "Call Ana", due: "" },
    ],
    truncated: false,
    writtenAt: null,
    instructions: null,
  };

  it("groups action items by owner without letter case, you first, blank as Unassigned", () => {
    expect(groupActionItems(notes.actionItems).map((g) => [g.owner, g.items.map((i) => i.task)])).toEqual([
      ["you", ["Send deck", "Call Ana"]],
      ["Bo", ["Book room"]],
      ["Unassigned", ["Check numbers"]],
    ]);
  });

  it("copies the notes as sections of plain text", () => {
    expect(notesText("Weekly", notes)).toBe(
      [
        "Weekly",
        "",
        "Overview\nWe agreed on the plan.",
        "",
        "Topics\nBudget (01:05)\n- Up 5%\n- Review in May\n\nHiring",
        "",
        "Action items\nyou:\n- Send deck (Friday)\n- Call Ana\n\nBo:\n- Book room\n\nUnassigned:\n- Check numbers",
      ].join("\n"),
    );
    expect(notesText("Empty", { ...notes, overview: null, topics: [], actionItems: [] })).toBe("Empty");
  });

  it.each([
    ["", "Give the meeting a title."],
    ["x".repeat(121), "Keep the title to 120 characters."],
    ["two\nlines", "Keep the title on one line."],
    ["  Fine title ", null],
  ])("title %j: %s", (title, problem) => {
    expect(titleProblem(title)).toBe(problem);
  });

  it.each([
    [" \r\n ", "Tell Olvarn what to do differently."],
    ["x".repeat(1001), "Keep the instructions to 1,000 characters or fewer."],
    ["ok\u0007", "Use plain text for the instructions."],
    ["Focus\r\non\tdecisions", null],
  ])("instructions %j: %s", (text, problem) => {
    expect(instructionsProblem(text)).toBe(problem);
  });

  it("appends templates on a new line within 1000 characters", () => {
    expect(appendTemplate("  Be brief. ", "Write the notes in English.")).toBe("Be brief.\nWrite the notes in English.");
    expect(appendTemplate("", "Shorter.")).toBe("Shorter.");
    expect(appendTemplate("x".repeat(995), "Longer text")).toHaveLength(1000);
    expect(whoWasThereTemplate(["Ana", " Ana ", "Bo"])).toBe("The people in this meeting are:\n1. Ana\n2. Bo");
    expect(whoWasThereTemplate([])).toBe("The people in this meeting are:\n1. \n2. ");
  });
});

describe("transcript filters and search", () => {
  const t = (turnId: string, startMs: number, speaker: "you" | "them", text: string, voice: number | null = null): Turn => ({
    turnId, speaker, text, startMs, endMs: startMs + 1, voice, person: null,
  });
  const turns = [
    t("t-5-1", 0, "them", "What is the price?", 1),
    t("t-5-2", 1000, "them", "And the Delivery date?", 1),
    t("t-5-3", 2000, "you", "Forty dollars, delivered Monday."),
    t("t-5-4", 3000, "them", "Price seems fine.", 2),
  ];
  const labels = speakerLabels(turns, {}, { "them:5:2": "Bo" });

  it.each([
    ["", null, [["Speaker 1", 2], ["You", 1], ["Bo", 1]]],
    ["PRICE", null, [["Speaker 1", 1], ["Bo", 1]]],
    ["deliver", null, [["Speaker 1", 1], ["You", 1]]],
    ["", "them:5:1", [["Speaker 1", 2]]],
    ["price", "them:5:2", [["Bo", 1]]],
    ["nothing like this", null, []],
  ])("search %j, speaker %s", (search, speaker, runs) => {
    expect(transcriptRuns(turns, labels, search, speaker).map((r) => [r.label, r.turns.length])).toEqual(runs);
  });

  it("merges runs of grouped voices and copies the whole transcript", () => {
    const grouped = speakerLabels(turns, { "them:5:2": "them:5:1" }, {});
    expect(transcriptRuns(turns, grouped).map((r) => r.label)).toEqual(["Speaker 1", "You", "Speaker 1"]);
    expect(transcriptText(turns, labels)).toBe(
      "Speaker 1\nWhat is the price?\nAnd the Delivery date?\n\nYou\nForty dollars, delivered Monday.\n\nBo\nPrice seems fine.",
    );
  });

  it("orders chat entries by time and marks new conversations", () => {
    const message = (exchangeId: string, conversationId: string, askedAt: string) => ({
      exchangeId, conversationId, question: "q", quotes: [], screenshotCount: 0, answer: "a", status: "done" as const, askedAt,
    });
    const vyr = (vyrId: string, status: "done" | "error", createdAt: string, answer = "yes") => ({
      vyrId, status, mode: "auto" as const, kind: null, question: null, answer, triggerTurnIds: [], questionEndMs: null, createdAt,
    });
    const entries = chatEntries({
      messages: [message("e2", "c1", "2026-01-01T00:00:03Z"), message("e1", "c1", "2026-01-01T00:00:01Z"), message("e3", "c2", "2026-01-01T00:00:05Z")],
      vyrs: [vyr("v1", "done", "2026-01-01T00:00:02Z"), vyr("v2", "error", "2026-01-01T00:00:04Z"), vyr("v3", "done", "2026-01-01T00:00:04Z", " ")],
    });
    expect(entries.map((e) => e.key)).toEqual(["m:e1", "v:v1", "m:e2", "m:e3"]);
    expect(entries.filter((e) => e.kind === "exchange").map((e) => e.kind === "exchange" && e.newConversation)).toEqual([false, false, true]);
  });
});
