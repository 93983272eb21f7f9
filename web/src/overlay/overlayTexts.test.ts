// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Vyr } from "./vyrs";
import { parseListeningStatus } from "./listening";
import { meetingRow, parseMeetingSaveStatus, recordTarget } from "./meetingSave";
import { detectionHint } from "./OverlayMenu";
import { clampWidth, splitterKey } from "./ColumnSplitter";
import { TRANSCRIPT_RANGE } from "./usePanels";
import { consentNotice, mascotPose, restartText } from "./TranscriptPanel";
import { vyrRecord } from "../test/vyrFixtures";

const status = (over: Record<string, unknown>) => parseListeningStatus({ state: "listening", revision: 1, ...over })!;
const streaming = { them: { state: "streaming" }, you: { state: "streaming" } };

describe("transcription notice", () => {
  it.each<[Record<string, unknown>, boolean, string | null]>([
    [{ transcribe: { them: true, you: true }, channels: streaming }, false, "Olvarn is transcribing this call and suggests answers with AI. Let the other people know."],
    [
      { transcribe: { them: true, you: false }, channels: streaming, source: { kind: "app", id: "m", name: "Meet" } },
      true,
      "Olvarn is transcribing what Meet plays and suggests answers with AI. It's saved to Meetings. Let the other people know. Your microphone is not transcribed, so only they appear here. Nothing else this PC plays is transcribed.",
    ],
    [
      { transcribe: { them: false, you: true }, channels: streaming, aec: false },
      false,
      "Olvarn is transcribing your microphone only. Turn on system audio to add the other side and get answers. Echo cancellation is unavailable on this device. A headset avoids duplicate transcripts.",
    ],
    [{ transcribe: { them: true, you: true }, channels: { them: { state: "waiting" }, you: { state: "streaming" } } }, false, null],
  ])("%j", (over, saving, text) => {
    expect(consentNotice(status(over), saving)).toBe(text);
  });
});

describe("restart dialog text", () => {
  it.each<[boolean, string]>([
    [false, "The transcript so far is cleared, and Copy transcript, chat and vyrs start from what is said next. Transcription keeps running."],
    [
      true,
      "The transcript so far is cleared, and Copy transcript, chat and vyrs start from what is said next. Transcription keeps running. The meeting keeps the lines it has already saved.",
    ],
  ])("saving %s", (saving, text) => {
    expect(restartText(saving)).toBe(text);
  });
});

describe("mascot pose", () => {
  const vyr = (over: Partial<Vyr>): Vyr => vyrRecord({ vyrId: "v", ...over });
  it.each<[string, Partial<Vyr> | null, string]>([
    ["error", vyr({ status: "done", answer: "x" }), "noticing"],
    ["listening", vyr({ status: "suggested" }), "vyring"],
    ["listening", vyr({ status: "detecting" }), "noticing"],
    ["idle", vyr({ status: "error" }), "withyou"],
    ["listening", null, "listening"],
  ])("state %s with %j", (state, active, pose) => {
    expect(mascotPose(status({ state }), active as Vyr | null)).toBe(pose);
  });
});

describe("question detection hint", () => {
  const base = { state: "ready", mode: "auto" as const, themOn: true, appName: null, answerBinding: "Ctrl+Shift+Z" };
  it.each<[Partial<Parameters<typeof detectionHint>[0]>, string]>([
    [{ state: "paused", message: "Paused for now." }, "Paused for now."],
    [{ mode: "off" }, "Question detection is off. Answer (Ctrl+Shift+Z) asks for a vyr anytime."],
    [{ limitMessage: "No answers left this month." }, "No answers left this month."],
    [{}, "Olvarn detects questions and suggests answers automatically. Answer (Ctrl+Shift+Z) asks for one anytime."],
    [{ themOn: false, appName: "Meet" }, "Question detection needs Meet, where the questions come from. Turn it on in the bar."],
  ])("%j", (over, text) => {
    expect(detectionHint({ ...base, ...over })).toBe(text);
  });
});

describe("meeting save status", () => {
  it("accepts only a boolean saving and a known trouble", () => {
    expect(parseMeetingSaveStatus({ saving: true })).toEqual({ saving: true, trouble: null });
    expect(parseMeetingSaveStatus({ saving: "yes" })).toBeNull();
    expect(parseMeetingSaveStatus({ saving: true, trouble: "broken" })).toBeNull();
  });

  it.each<[boolean, Parameters<typeof meetingRow>[1], string | null, string]>([
    [true, null, null, "Starting…"],
    [true, { saving: true, trouble: null }, null, "Saving"],
    [true, { saving: true, trouble: "full" }, null, "Full"],
    [true, { saving: true, trouble: "gone" }, null, "Not saved"],
    [true, { saving: true, trouble: null }, "Couldn't change saving. Please try again.", "Saving"],
    [false, { saving: true, trouble: null }, "Couldn't change saving. Please try again.", "Not saved"],
    [false, null, null, "Not saving"],
  ])("requested %s, status %j, error %s: %s", (requested, s, error, state) => {
    expect(meetingRow(requested, s, error).state).toBe(state);
  });

  it.each<[boolean, Parameters<typeof recordTarget>[2], string | null, boolean]>([
    [true, null, null, true],
    [true, { saving: false, trouble: null }, null, false],
    [true, null, "failed", false],
    [true, { saving: true, trouble: "retrying" }, "failed", true],
    [false, { saving: true, trouble: null }, null, false],
  ])("records chats: requested %s, status %j, error %s -> %s", (requested, s, error, records) => {
    expect(recordTarget("id", requested, s, error) !== null).toBe(records);
  });
});

describe("transcript column splitter", () => {
  it.each<[string, number, number | null]>([
    ["ArrowLeft", 30, 32],
    ["ArrowRight", 30, 28],
    ["ArrowLeft", 59, 60],
    ["ArrowRight", 21, 20],
    ["Home", 45, 20],
    ["End", 25, 60],
    ["Enter", 30, null],
  ])("%s at %i%% -> %s", (key, width, next) => {
    expect(splitterKey(key, width, TRANSCRIPT_RANGE)).toBe(next);
  });

  it("rounds and clamps dragged widths", () => {
    expect([clampWidth(12.2, TRANSCRIPT_RANGE), clampWidth(33.6, TRANSCRIPT_RANGE), clampWidth(75, TRANSCRIPT_RANGE)]).toEqual([20, 34, 60]);
  });
});
