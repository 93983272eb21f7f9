// The notice that the last part of a meeting could not be saved, shown on the page the user
// reaches after the overlay session: the server reported the meeting gone while it was recorded
// (the save status's trouble "gone"), or the native side gave the record up with unsent changes
// ("vyr:meeting-lost", `{"dropped": N}`, also when a sign-out drops the records). The loss is kept
// outside any page, since the record may be given up after the overlay has left, and a sign-out
// keeps it for the sign-in page; the notice is told once per session, until dismissed.
//
// Usage:
//   followMeetingLoss(sessionId);     // an overlay session starts
//   noteMeetingLost();                // either report arrived
//   <MeetingLostNotice />             // on the pages a session returns to: the app's frame, sign-in

import { useCallback } from "react";
import { createStore, useStore } from "../lib/store";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { isRecord } from "../lib/validators";
import { PageMessage, type PageMessageValue } from "./PageMessage";

export const MEETING_LOST_TEXT = "The last part of this meeting could not be saved.";
export const MEETING_LOST_EVENT = "vyr:meeting-lost";

const NOTICE: PageMessageValue = { tone: "error", text: MEETING_LOST_TEXT };

interface MeetingLoss {
  /** The overlay session the loss belongs to. */
  session: string | null;
  state: "none" | "lost" | "dismissed";
}

const loss = createStore<MeetingLoss>({ session: null, state: "none" });

/** An overlay session starts: a loss noted from now on is its own. The same session again keeps what it had. */
export function followMeetingLoss(sessionId: string): void {
  loss.update((l) => (l.session === sessionId ? l : { session: sessionId, state: "none" }));
}

/** The meeting of the latest session lost its last part; told once, even when both reports come. */
export function noteMeetingLost(): void {
  loss.update((l) => (l.state === "none" ? { ...l, state: "lost" } : l));
}

/** Whether a "vyr:meeting-lost" payload reports changes that were dropped. */
export function reportsLostChanges(payload: unknown): boolean {
  return isRecord(payload) && Number.isSafeInteger(payload.dropped) && (payload.dropped as number) > 0;
}

/** Follows "vyr:meeting-lost" while mounted. */
export function useMeetingLostReports(): void {
  useDesktopEvent(MEETING_LOST_EVENT, (payload) => {
    if (reportsLostChanges(payload)) noteMeetingLost();
  });
}

/** The page notice of a lost meeting part, dismissible; nothing while there is none. */
export function MeetingLostNotice() {
  useMeetingLostReports();
  const lost = useStore(loss).state === "lost";
  const dismiss = useCallback(() => loss.update((l) => (l.state === "lost" ? { ...l, state: "dismissed" } : l)), []);
  return <PageMessage message={lost ? NOTICE : null} onClose={dismiss} />;
}
