// The native voice-activity monitor for "Follow my voice": start and stop calls chained in the
// order issued, the activity payload check and the monitor component.

import { useEffect, useRef } from "react";
import { frameworkFilteredMessage, invoke, isDesktop } from "../lib/bridge";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { isRecord } from "../lib/validators";

export const VOICE_DESKTOP_ONLY = "Follow my voice works in the Olvarn desktop app.";
export const VOICE_MIC_UNAVAILABLE = "Follow my voice can't use the microphone right now.";
export const VOICE_HELP =
  "Follow my voice: the teleprompter moves while you speak and waits while you don't. It uses the microphone and reads only how loud you are, on this computer. With Transcribe my microphone on, it follows your words. Headphones work best.";

export interface VoiceActivity {
  speaking: boolean;
  available: boolean;
  message: string | null;
}

/** The payload of "vyr:voice-activity", or null when malformed. */
export function parseVoiceActivity(value: unknown): VoiceActivity | null {
  if (!isRecord(value) || typeof value.speaking !== "boolean" || typeof value.available !== "boolean") return null;
  const { message } = value;
  if (message !== null && message !== undefined && typeof message !== "string") return null;
  const trimmed = typeof message === "string" ? message.trim() : "";
  const usable = trimmed !== "" && trimmed.length <= 500 ? trimmed : null;
  if (!value.available) return { speaking: false, available: false, message: usable ?? VOICE_MIC_UNAVAILABLE };
  return { speaking: value.speaking, available: true, message: usable };
}

let chain: Promise<unknown> = Promise.resolve();
function queued<T>(run: () => Promise<T>): Promise<T> {
  const next = chain.then(run, run);
  chain = next.catch(() => {});
  return next;
}

export function startVoiceFollow(): Promise<void> {
  return queued(async () => {
    if (!isDesktop()) throw new Error(VOICE_DESKTOP_ONLY);
    try {
      await invoke("voice_follow_start");
    } catch (reason) {
      throw new Error(
        frameworkFilteredMessage(reason, VOICE_MIC_UNAVAILABLE, { trim: true, maxLength: 500, refusePhrases: ["unknown command"] }),
      );
    }
  });
}

export function stopVoiceFollow(): Promise<void> {
  return queued(async () => {
    if (!isDesktop()) return;
    try {
      await invoke("voice_follow_stop");
    } catch {
      // A failed stop leaves nothing for the page to do.
    }
  });
}

export interface VoiceMonitorProps {
  onActivity: (activity: VoiceActivity) => void;
  onStarted?: () => void;
  onFailed: (message: string) => void;
}

/** Holds the native monitor running while mounted and passes each valid activity on. */
export function VoiceMonitor({ onActivity, onStarted, onFailed }: VoiceMonitorProps) {
  const callbacks = useRef({ onActivity, onStarted, onFailed });
  callbacks.current = { onActivity, onStarted, onFailed };
  useEffect(() => {
    let live = true;
    callbacks.current.onActivity({ speaking: false, available: true, message: null });
    startVoiceFollow().then(
      () => live && callbacks.current.onStarted?.(),
      (error: unknown) => live && callbacks.current.onFailed(error instanceof Error ? error.message : VOICE_MIC_UNAVAILABLE),
    );
    return () => {
      live = false;
      callbacks.current.onActivity({ speaking: false, available: false, message: null });
      void stopVoiceFollow();
    };
  }, []);
  useDesktopEvent<unknown>("vyr:voice-activity", (payload) => {
    const activity = parseVoiceActivity(payload);
    if (activity) callbacks.current.onActivity(activity);
  });
  return null;
}
