// Screenshots waiting in the composer: the native side grabs the screen with the overlay withdrawn,
// so Olvarn is never in them; the page keeps at most 3 for the next message and discards removed ones.
//
// Usage:
//   const shots = useScreenshots({ native, overlayReady, share: win.status, binding, onTaken });
//   shots.take();      // the bar button

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, invokeAndForget, frameworkFilteredMessage } from "../lib/bridge";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { isRecord } from "../lib/validators";
import { ownScreenshotsLeaveOut, type ShareStatus } from "./useOverlayWindow";

export interface Screenshot {
  id: string;
  thumbnail: string;
}

export const MAX_SCREENSHOTS = 3;
export const TOO_MANY_SCREENSHOTS = "Up to 3 screenshots per message. Remove one to add another.";
export const TAKE_FAILED = "Could not take a screenshot. Try again.";

export function parseScreenshot(value: unknown): Screenshot | null {
  if (!isRecord(value) || typeof value.id !== "string" || !/^shot-[0-9]+$/.test(value.id)) return null;
  if (typeof value.thumbnail !== "string" || !value.thumbnail.startsWith("data:image/")) return null;
  return { id: value.id, thumbnail: value.thumbnail };
}

export type AddOutcome = "added" | "duplicate" | "full";

/** The list after a new screenshot arrives, and what happened to it. */
export function addScreenshot(list: readonly Screenshot[], shot: Screenshot): { list: readonly Screenshot[]; outcome: AddOutcome } {
  if (list.some((s) => s.id === shot.id)) return { list, outcome: "duplicate" };
  if (list.length >= MAX_SCREENSHOTS) return { list, outcome: "full" };
  return { list: [...list, shot], outcome: "added" };
}

export interface ButtonInput {
  native: boolean;
  overlayReady: boolean;
  share: ShareStatus;
  supported: boolean | null;
  shortcutUnavailable: boolean;
  pending: boolean;
  count: number;
  binding: string;
}

/** The Screenshot button's state: the first case that holds. */
export function screenshotButton(p: ButtonInput): { enabled: boolean; title: string } {
  if (!p.native) return { enabled: false, title: "Screenshots are available in the desktop app." };
  if (!p.overlayReady || p.share.kind === "checking") return { enabled: false, title: "Olvarn is still starting." };
  if (p.supported === false) return { enabled: false, title: "Screenshots aren't available on this system." };
  if (ownScreenshotsLeaveOut(p.share)) {
    if (p.pending) return { enabled: false, title: "Taking a screenshot…" };
    if (p.count >= MAX_SCREENSHOTS) return { enabled: false, title: TOO_MANY_SCREENSHOTS };
    if (p.shortcutUnavailable) {
      return { enabled: true, title: `Add a screenshot of this screen to your next message. ${p.binding} is in use by another app.` };
    }
    return { enabled: true, title: `Add a screenshot of this screen to your next message (${p.binding}). Olvarn is not in it.` };
  }
  if (p.share.kind === "disabled") return { enabled: false, title: "Screenshots are off while Olvarn shows in screen share." };
  return { enabled: false, title: "Screenshots are off because Olvarn could not keep itself out of them." };
}

export interface ScreenshotsOptions {
  native: boolean;
  overlayReady: boolean;
  share: ShareStatus;
  binding: string;
  /** A screenshot arrived or failed: the page brings the composer forward. */
  onArrived: () => void;
}

export function useScreenshots({ native, overlayReady, share, binding, onArrived }: ScreenshotsOptions) {
  const [list, setList] = useState<readonly Screenshot[]>([]);
  const listRef = useRef<readonly Screenshot[]>([]);
  const [pending, setPending] = useState(false);
  const pendingRef = useRef(false);
  const [message, setMessage] = useState<string | null>(null);
  const [status, setStatus] = useState<{ supported: boolean; unavailable: boolean } | null>(null);

  useEffect(() => {
    if (!native || !overlayReady) return;
    invoke("get_screenshot_status").then(
      (reply) => {
        if (isRecord(reply) && typeof reply.supported === "boolean") {
          setStatus({ supported: reply.supported, unavailable: reply.shortcut === "unavailable" });
        }
      },
      () => {},
    );
  }, [native, overlayReady]);

  const add = useCallback((shot: Screenshot): boolean => {
    const { list: next, outcome } = addScreenshot(listRef.current, shot);
    if (outcome === "full") {
      invokeAndForget("discard_screenshot", { id: shot.id });
      setMessage(TOO_MANY_SCREENSHOTS);
      return false;
    }
    if (outcome === "added") {
      listRef.current = next;
      setList(next);
      setMessage(null);
    }
    return outcome === "added";
  }, []);

  useDesktopEvent("vyr:screenshot", (payload) => {
    if (!isRecord(payload)) return;
    if (payload.kind === "taken") {
      const shot = parseScreenshot(payload.screenshot);
      if (shot) add(shot);
    } else if (payload.kind === "failed") {
      setMessage(frameworkFilteredMessage(payload.message, TAKE_FAILED));
    } else return;
    onArrived();
  });

  const take = useCallback(async (): Promise<boolean> => {
    if (!native || pendingRef.current) return false;
    pendingRef.current = true;
    setPending(true);
    let added = false;
    try {
      const shot = parseScreenshot(await invoke("take_screenshot"));
      if (!shot) throw TAKE_FAILED;
      added = add(shot);
    } catch (reason) {
      setMessage(frameworkFilteredMessage(reason, TAKE_FAILED));
    } finally {
      pendingRef.current = false;
      setPending(false);
    }
    if (added) onArrived();
    return added;
  }, [native, add, onArrived]);

  const remove = useCallback((id: string) => {
    listRef.current = listRef.current.filter((s) => s.id !== id);
    setList(listRef.current);
    invokeAndForget("discard_screenshot", { id });
  }, []);

  const clearSent = useCallback(() => {
    listRef.current = [];
    setList([]);
  }, []);

  return {
    list,
    message,
    remove,
    clearSent,
    take,
    button: screenshotButton({
      native,
      overlayReady,
      share,
      supported: status?.supported ?? null,
      shortcutUnavailable: status?.unavailable ?? false,
      pending,
      count: list.length,
      binding,
    }),
  };
}

export type Screenshots = ReturnType<typeof useScreenshots>;
