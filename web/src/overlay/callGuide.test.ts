// @vitest-environment node
import { describe, expect, it } from "vitest";
import { callGuide, type GuideInput } from "./callGuide";

const zoom = { kind: "app", id: "zoom", name: "Zoom", gone: false } as const;

function input(over: Partial<GuideInput> & { state?: GuideInput["status"]["state"]; them?: boolean; you?: boolean; pause?: "silence" | "user" } = {}): GuideInput {
  const { state = "listening", them = false, you = false, pause, ...rest } = over;
  return {
    status: { state, transcribe: { them, you }, ...(pause ? { pauseReason: pause } : {}) },
    source: { kind: "system" },
    availability: { state: "ready", detectionMode: "auto" },
    vyrs: [],
    blockedByLimit: false,
    everListened: false,
    heard: false,
    silent: false,
    ...rest,
  };
}

describe("the call guide", () => {
  it.each<[string, GuideInput, ReturnType<typeof callGuide>]>([
    [
      "nothing ever on",
      input({ state: "idle" }),
      { text: "Olvarn isn't hearing the call yet. Turn on system audio so it can catch their questions.", turnOn: "Turn on system audio" },
    ],
    [
      "only the microphone, named app source",
      input({ you: true, source: zoom, everListened: true }),
      { text: "Olvarn hears only your microphone. Turn on Zoom so it can catch their questions.", turnOn: "Turn on Zoom" },
    ],
    [
      "paused for silence wins over the microphone",
      input({ state: "paused", pause: "silence", you: true, everListened: true }),
      { text: "Listening paused after 5 minutes of silence. Turn on system audio again when the call goes on.", turnOn: "Turn on system audio" },
    ],
    ["paused by the user after listening: no guide", input({ state: "paused", pause: "user", everListened: true }), null],
    ["blocked by a usage limit", input({ blockedByLimit: true }), null],
    ["stopping", input({ state: "stopping" }), null],
    ["detection off", input({ availability: { state: "ready", detectionMode: "off" } }), null],
    [
      "silent system audio",
      input({ them: true, silent: true }),
      {
        text: "Nothing heard from system audio yet. If the call is playing, check it plays through your default speaker, or choose the meeting app under Listen to in More options.",
      },
    ],
    [
      "silent app",
      input({ them: true, silent: true, source: zoom }),
      { text: "Nothing heard from Zoom yet. If the call is in another app, choose it, or All system audio, under Listen to in More options." },
    ],
    ["silent while reconnecting: not yet", input({ them: true, silent: true, state: "reconnecting" }), null],
    ["silent after the other side was heard from this source", input({ them: true, silent: true, everListened: true, heard: true }), null],
    ["silent after the app was heard", input({ them: true, silent: true, everListened: true, heard: true, source: zoom }), null],
    [
      "cards paused with a message",
      input({ them: true, availability: { state: "paused", detectionMode: "auto", message: "Vyrs are paused for 2 minutes." } }),
      { text: "Vyrs are paused for 2 minutes." },
    ],
    ["cards unavailable without a message", input({ them: true, availability: { state: "unavailable", detectionMode: "auto" } }), null],
    [
      "assist with only suggested cards",
      input({ them: true, availability: { state: "ready", detectionMode: "assist" }, vyrs: [{ status: "suggested", answer: "" }] }),
      {
        text: "Assist shows the questions it hears. Press Answer on one for a suggested reply, or choose Auto in More options to get answers without clicking.",
      },
    ],
    [
      "assist once a card has an answer",
      input({ them: true, availability: { state: "ready", detectionMode: "assist" }, vyrs: [{ status: "suggested", answer: "" }, { status: "done", answer: "Yes." }] }),
      null,
    ],
    ["listening to the other side", input({ them: true }), null],
  ])("%s", (_, given, expected) => {
    expect(callGuide(given)).toEqual(expected);
  });
});
