// Whether the session is saved to Meetings: the save status the native recorder reports, the
// hook that asks for saving on or off, and the texts of the menu's "Meetings" row. A meeting that
// loses its last part (gone from the server, or given up with unsent changes) is noted for the
// page after the session (`components/MeetingLostNotice`).
//
// Usage:
//   const meeting = useMeetingSave({ native, sessionId, agentId, save, overlayReady, onUserChange });
//   meeting.setSaving(false);

import { useCallback, useEffect, useRef, useState } from "react";
import { followMeetingLoss, noteMeetingLost, useMeetingLostReports } from "../components/MeetingLostNotice";
import { invoke } from "../lib/bridge";
import type { ArgsOf } from "../lib/commands";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { isRecord, isUuidV4 } from "../lib/validators";

export interface MeetingSaveStatus {
  saving: boolean;
  trouble: null | "retrying" | "full" | "gone";
}

export function parseMeetingSaveStatus(value: unknown): MeetingSaveStatus | null {
  if (!isRecord(value) || typeof value.saving !== "boolean") return null;
  const trouble = value.trouble ?? null;
  if (trouble !== null && trouble !== "retrying" && trouble !== "full" && trouble !== "gone") return null;
  return { saving: value.saving, trouble };
}

export const OPENING_FAILED = "This session couldn't be saved to Meetings. Turn Save to Meetings off and on to retry.";
export const CHANGE_FAILED = "Couldn't change saving. Please try again.";

export interface MeetingRow {
  state: string;
  good?: boolean;
  hint: string | null;
}

/** The "Meetings" row of the menu: the first case that holds. */
export function meetingRow(requested: boolean, status: MeetingSaveStatus | null, error: string | null): MeetingRow {
  if (error !== null) return { state: requested && status?.saving ? "Saving" : "Not saved", hint: error };
  if (!requested) return { state: "Not saving", hint: "Save to Meetings is off. Anything already saved stays in Meetings." };
  if (status === null) return { state: "Starting…", hint: null };
  if (status.trouble === "gone") return { state: "Not saved", hint: "This meeting was deleted or ended elsewhere, so nothing more is saved." };
  if (status.trouble === "full") return { state: "Full", hint: "This meeting is too long to save more of it. What's saved so far stays." };
  if (status.trouble === "retrying") {
    return { state: "Saving", hint: "Can't reach the Olvarn server. Olvarn keeps what it has and will keep trying." };
  }
  if (status.saving) {
    return { state: "Saving", good: true, hint: "The transcript, vyrs and chats are saved. Notes are written when you end the session." };
  }
  return { state: "Not saved", hint: null };
}

/** The session id to record chat exchanges into, or null. */
export function recordTarget(
  sessionId: string,
  requested: boolean,
  status: MeetingSaveStatus | null,
  error: string | null,
): string | null {
  if (!requested || status?.saving === false) return null;
  if (error !== null && status === null) return null;
  return sessionId;
}

export interface MeetingSaveOptions {
  native: boolean;
  sessionId: string;
  agentId: string | null;
  save: boolean;
  overlayReady: boolean;
  /** The user changed the switch: the route keeps it as the default for new sessions. */
  onUserChange: (save: boolean) => void;
}

export function useMeetingSave({ native, sessionId, agentId, save, overlayReady, onUserChange }: MeetingSaveOptions) {
  const valid = native && isUuidV4(sessionId);
  const [requested, setRequested] = useState(valid && save);
  const [status, setStatus] = useState<MeetingSaveStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const pendingRef = useRef(false);
  const opened = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useDesktopEvent("vyr:meeting-status", (payload) => {
    const parsed = parseMeetingSaveStatus(payload);
    if (parsed && !pendingRef.current) setStatus(parsed);
  });
  useEffect(() => {
    if (valid) followMeetingLoss(sessionId);
  }, [valid, sessionId]);
  // The unsent lines of a meeting gone from the server are dropped.
  useEffect(() => {
    if (status?.trouble === "gone") noteMeetingLost();
  }, [status]);
  useMeetingLostReports();

  const call = useCallback(
    async (args: ArgsOf<"set_meeting">, failure: string, next: boolean, byUser: boolean) => {
      pendingRef.current = true;
      setPending(true);
      setError(null);
      try {
        const reply = parseMeetingSaveStatus(await invoke("set_meeting", args));
        if (!live.current) return;
        if (!reply) throw new Error(failure);
        setStatus(reply);
        setRequested(next);
        if (byUser) onUserChange(next);
      } catch {
        if (live.current) setError(failure);
      } finally {
        pendingRef.current = false;
        if (live.current) setPending(false);
      }
    },
    [onUserChange],
  );

  useEffect(() => {
    if (!valid || !overlayReady || opened.current || !requested) return;
    opened.current = true;
    void call({ sessionId, agentId }, OPENING_FAILED, true, false);
  }, [valid, overlayReady, requested, sessionId, agentId, call]);

  const setSaving = useCallback(
    (on: boolean) => {
      if (!valid || !overlayReady || pendingRef.current) return;
      void call({ sessionId, agentId, save: on }, CHANGE_FAILED, on, true);
    },
    [valid, overlayReady, sessionId, agentId, call],
  );

  return {
    valid,
    requested,
    status,
    error,
    pending,
    setSaving,
    recordTo: valid ? recordTarget(sessionId, requested, status, error) : null,
  };
}

export type MeetingSave = ReturnType<typeof useMeetingSave>;
