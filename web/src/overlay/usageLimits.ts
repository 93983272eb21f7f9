// Server usage limits in the overlay: when transcription time or AI answers run out the page
// watches the account's usage summary, tells the card task once answers are available again
// (`refresh_usage_limits`), blocks the channel buttons while transcription is used up and words
// the limit notices.
//
// Usage:
//   const limits = useUsageLimits({ native, status, vyrLimit });
//   if (limits.blockedText !== null) ...                     // transcription is blocked
//   exchangeErrorText(exchange, limits.answersText);

import { useEffect, useRef, useState } from "react";
import { quotaMessage, type BillingAccount } from "../lib/billing";
import { useBillingAccount } from "../lib/billingAccount";
import { invoke } from "../lib/bridge";
import type { VyrStatus } from "./vyrs";
import type { ListeningStatus } from "./listening";

export const USAGE_REFRESH_MS = 60_000;
export const TRANSCRIPTION_USED_UP = "Transcription time is used up.";
export const TRANSCRIPTION_BACK = "You have transcription time again. Turn on system audio or your microphone to continue.";

/** Whether the account's answers are available again: allowed, and no slow-down still in force. */
export function answersAvailableAgain(account: BillingAccount, now: number): boolean {
  const a = account.answers;
  const allowed = a.available || a.unlimited || (a.remaining ?? 0) > 0;
  const slowed = a.slowedUntil !== null && Date.parse(a.slowedUntil) > now;
  return allowed && !slowed;
}

export interface LimitFacts {
  /** The listening status is a limit pause. */
  limitPause: boolean;
  /** A refresh during the current limit pause reported transcription available again. */
  backDuringPause: boolean;
  /** Live session, listening idle, the summary was refreshed since mount and reports no transcription. */
  unavailableAtStart: boolean;
  statusMessage: string | undefined;
}

/** The text that blocks turning a channel on, or null while transcription may start. */
export function transcriptionBlockedText(f: LimitFacts): string | null {
  if (f.limitPause && !f.backDuringPause) return f.statusMessage ?? TRANSCRIPTION_USED_UP;
  if (f.unavailableAtStart) return TRANSCRIPTION_USED_UP;
  return null;
}

/** The transcript panel's limit notice, or null. */
export function transcriptionLimitNotice(f: LimitFacts): string | null {
  if (f.limitPause && f.backDuringPause) return TRANSCRIPTION_BACK;
  if (f.limitPause) return f.statusMessage ?? null;
  return null;
}

/** Whether the summary is refreshed every 60 s. */
export function refreshesUsage(anyChannelOn: boolean, transcriptionBlocked: boolean, vyrLimit: VyrStatus["limit"]): boolean {
  return anyChannelOn || transcriptionBlocked || (vyrLimit !== undefined && !vyrLimit.answers);
}

export interface UsageLimitsOptions {
  native: boolean;
  status: ListeningStatus;
  vyrLimit: VyrStatus["limit"];
}

export function useUsageLimits({ native, status, vyrLimit }: UsageLimitsOptions) {
  const { me, refresh } = useBillingAccount();
  const [refreshedSinceMount, setRefreshedSinceMount] = useState(false);
  const [backPause, setBackPause] = useState<number | null>(null);

  const limitPause = status.state === "paused" && status.pauseReason === "limit";
  // A limit pause is known by the status revision it began at.
  const pauseStart = useRef<number | null>(null);
  if (!limitPause) pauseStart.current = null;
  else if (pauseStart.current === null) pauseStart.current = status.revision;
  const pauseId = pauseStart.current;

  useEffect(() => {
    if (!native) return;
    let live = true;
    void refresh({ quiet: true }).finally(() => {
      if (live) setRefreshedSinceMount(true);
    });
    return () => {
      live = false;
    };
  }, [native, refresh]);

  const facts: LimitFacts = {
    limitPause,
    backDuringPause: limitPause && backPause !== null && backPause === pauseId,
    unavailableAtStart: native && status.state === "idle" && refreshedSinceMount && me !== null && !me.transcription.available,
    statusMessage: status.message,
  };
  const blockedText = transcriptionBlockedText(facts);

  // A refresh during a limit pause that reports transcription again lifts the block for that pause.
  const revision = me?.revision ?? null;
  const seenAtPause = useRef<string | null>(null);
  useEffect(() => {
    if (!limitPause) {
      seenAtPause.current = null;
      return;
    }
    if (seenAtPause.current === null) seenAtPause.current = revision ?? "";
    else if (revision !== seenAtPause.current && me?.transcription.available) setBackPause(pauseId);
  }, [limitPause, pauseId, revision, me]);

  // Answers limited by the server: once a newer summary shows them available, the card task is told once.
  const limited = vyrLimit !== undefined;
  const seenAtLimit = useRef<string | null>(null);
  const told = useRef<string | null>(null);
  useEffect(() => {
    if (!native || !limited) {
      seenAtLimit.current = null;
      return;
    }
    if (seenAtLimit.current === null) {
      seenAtLimit.current = revision ?? "";
      return;
    }
    if (me === null || revision === seenAtLimit.current || told.current === revision) return;
    if (!answersAvailableAgain(me, Date.now())) return;
    told.current = revision;
    invoke("refresh_usage_limits").catch(() => {});
  }, [native, limited, revision, me]);

  const anyOn = status.transcribe.them || status.transcribe.you;
  const periodic = native && refreshesUsage(anyOn, blockedText !== null, vyrLimit);
  useEffect(() => {
    if (!periodic) return;
    const timer = window.setInterval(() => void refresh({ quiet: true }), USAGE_REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [periodic, refresh]);

  return {
    blockedText,
    notice: transcriptionLimitNotice(facts),
    /** The answers usage text of the summary, or null while answers are available. */
    answersText: me ? quotaMessage(me, "answers") : null,
    refresh,
  };
}

export type UsageLimits = ReturnType<typeof useUsageLimits>;
