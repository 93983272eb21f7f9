// The call guide: the one line above the composer that tells the user why no questions are being
// caught, and the action that mends it when there is one.
//
// Usage:
//   const guide = callGuide({ status, source, availability, vyrs, blockedByLimit, everListened, heard, silent });
//   // null: no guide; `turnOn`: offer "Turn on {source}", which switches the other side's channel on
//
// Pure function; the overlay keeps the silence timer and runs the action.

import type { Vyr, VyrStatus } from "./vyrs";
import type { CaptureSource, ListeningStatus } from "./listening";

/** How long the other side may stay silent before the guide suggests checking the source. */
export const SILENCE_MS = 45_000;

export interface GuideInput {
  status: Pick<ListeningStatus, "state" | "transcribe" | "pauseReason">;
  source: CaptureSource;
  availability: Pick<VyrStatus, "state" | "message" | "detectionMode">;
  vyrs: readonly Pick<Vyr, "status" | "answer">[];
  /** Transcription is refused by a usage limit. */
  blockedByLimit: boolean;
  /** Some channel was on in this session. */
  everListened: boolean;
  /** The other side was heard from the current source in this session. */
  heard: boolean;
  /** Nothing new heard from the other side for `SILENCE_MS` while it is transcribed. */
  silent: boolean;
}

export interface Guide {
  text: string;
  /** The label of the action that turns the other side's channel on. */
  turnOn?: string;
}

/** The guide of a live session, first rule that holds. */
export function callGuide({ status, source, availability, vyrs, blockedByLimit, everListened, heard, silent }: GuideInput): Guide | null {
  const mode = availability.detectionMode;
  const sourceName = source.kind === "app" ? source.name : "system audio";
  if (!status.transcribe.them && !blockedByLimit && status.state !== "stopping" && mode !== "off") {
    const turnOn = `Turn on ${sourceName}`;
    if (status.state === "paused" && status.pauseReason === "silence") {
      return { text: `Listening paused after 5 minutes of silence. Turn on ${sourceName} again when the call goes on.`, turnOn };
    }
    if (status.transcribe.you) return { text: `Olvarn hears only your microphone. Turn on ${sourceName} so it can catch their questions.`, turnOn };
    if (!everListened) return { text: `Olvarn isn't hearing the call yet. Turn on ${sourceName} so it can catch their questions.`, turnOn };
    return null;
  }
  // A silence after the other side was heard is a pause in the call, not a source that plays nothing.
  if (status.transcribe.them && status.state === "listening" && silent && !heard) {
    return {
      text:
        source.kind === "app"
          ? `Nothing heard from ${source.name} yet. If the call is in another app, choose it, or All system audio, under Listen to in More options.`
          : "Nothing heard from system audio yet. If the call is playing, check it plays through your default speaker, or choose the meeting app under Listen to in More options.",
    };
  }
  if ((availability.state === "paused" || availability.state === "unavailable") && availability.message && mode !== "off") {
    return { text: availability.message };
  }
  if (mode === "assist" && vyrs.some((v) => v.status === "suggested") && !vyrs.some((v) => v.answer !== "")) {
    return {
      text: "Assist shows the questions it hears. Press Answer on one for a suggested reply, or choose Auto in More options to get answers without clicking.",
    };
  }
  return null;
}
