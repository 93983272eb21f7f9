// The overlay page's window side: switches the program's window to meeting-overlay mode while the
// page is mounted (and back to main mode when it leaves, which ends the session), follows how far
// the desktop keeps the window out of screen captures, reads the native window controls and
// follows whether the window has focus.
//
// Usage:
//   const win = useOverlayWindow({ native, onLeave: () => engine.stop(), onUpdateInstalling: () => navigate("/dashboard") });
//   if (win.overlayReady) ...
//
// In the desktop shell focus follows the shell's focus-change events (windowFocus.ts); outside
// it, the page's own focus and blur events.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, invokeAndForget, frameworkFilteredMessage, listen } from "../lib/bridge";
import type { ArgsOf } from "../lib/commands";
import { FOCUS_CHANGED_EVENT, trackWindowFocus } from "./windowFocus";

export const UPDATE_INSTALLING_MESSAGE = "Olvarn is installing an update and will reopen in a moment.";
export const NOT_NATIVE_MESSAGE = "Native window features are available in the Olvarn desktop app.";

/**
 * How far the window is kept out of screen captures. `warning`: the desktop could not hide it;
 * with `ownCapturesOnly` other programs' captures still show it, but Olvarn's own screenshots,
 * which withdraw the window for the grab, leave it out.
 */
export type ShareStatus =
  | { kind: "checking" }
  | { kind: "hidden" }
  | { kind: "disabled" }
  | { kind: "warning"; message: string; ownCapturesOnly: boolean };

/** The desktop's refusal when it cannot keep the window out of other programs' captures. */
export const CAPTURE_SEEN_TEXT = "Screen-capture programs can see the overlay on this desktop.";

/** The status after the desktop refused to hide the window, with its reason. */
export function shareFailure(message: string): ShareStatus {
  return { kind: "warning", message, ownCapturesOnly: message === CAPTURE_SEEN_TEXT };
}

/** Whether Olvarn's own screenshots leave the window out; the native side decides the same way. */
export function ownScreenshotsLeaveOut(share: ShareStatus): boolean {
  return share.kind === "hidden" || (share.kind === "warning" && share.ownCapturesOnly);
}

export const MIN_OPACITY = 40;
export const MAX_OPACITY = 100;

export interface OverlayWindowOptions {
  native: boolean;
  /** `assistant` false for the teleprompter-only overlay. */
  assistant?: boolean;
  /** Runs as the page leaves, just before the window goes back to main mode and the session ends. */
  onLeave?: () => void;
  onUpdateInstalling: () => void;
}

function readControls(value: unknown): { pinned: boolean; opacity: number } | null {
  if (!Array.isArray(value) || value.length !== 2) return null;
  const [pinned, opacity] = value;
  if (typeof pinned !== "boolean" || typeof opacity !== "number" || !Number.isFinite(opacity)) return null;
  return { pinned, opacity: Math.min(MAX_OPACITY, Math.max(MIN_OPACITY, Math.round(opacity))) };
}

export function useOverlayWindow({ native, assistant, onLeave, onUpdateInstalling }: OverlayWindowOptions) {
  const [status, setStatus] = useState<ShareStatus>(native ? { kind: "checking" } : shareFailure(NOT_NATIVE_MESSAGE));
  const [overlayReady, setOverlayReady] = useState(!native);
  const [controlsReady, setControlsReady] = useState(false);
  const [pinned, setPinned] = useState(true);
  const [pinPending, setPinPending] = useState(false);
  const [opacity, setOpacityState] = useState(95);
  const [controlError, setControlError] = useState<string | null>(null);
  const [windowFocused, setWindowFocused] = useState<boolean | null>(() =>
    !native && typeof document !== "undefined" ? document.hasFocus() : null,
  );
  const [focusError, setFocusError] = useState<string | null>(null);
  const leaveRef = useRef(onUpdateInstalling);
  leaveRef.current = onUpdateInstalling;
  const onLeaveRef = useRef(onLeave);
  onLeaveRef.current = onLeave;
  const readyRef = useRef(!native);

  const checkExclusion = useCallback(() => {
    invoke("apply_capture_exclusion").then(
      (hidden) => setStatus(hidden === true ? { kind: "hidden" } : { kind: "disabled" }),
      (reason) => setStatus(shareFailure(frameworkFilteredMessage(reason, "Capture exclusion unavailable."))),
    );
  }, []);

  useEffect(() => {
    document.documentElement.classList.add("overlay-window");
    const onFocus = () => setWindowFocused(true);
    const onBlur = () => setWindowFocused(false);
    let stopFocus = () => {};
    if (native) {
      stopFocus = trackWindowFocus(
        {
          listen: (handler) => listen(FOCUS_CHANGED_EVENT, ({ payload }) => handler(payload)),
          isFocused: () => invoke("plugin:window|is_focused"),
        },
        {
          changed: (focused, gained) => {
            setWindowFocused(focused);
            if (gained && readyRef.current) checkExclusion();
          },
          failed: (text) => setFocusError(text),
        },
      );
    } else {
      window.addEventListener("focus", onFocus);
      window.addEventListener("blur", onBlur);
    }
    let live = true;
    if (native) {
      const args: ArgsOf<"set_window_mode"> = { mode: "overlay" };
      if (assistant === false) args.assistant = false;
      invoke("set_window_mode", args).then(
        () => {
          if (!live) return;
          invoke("get_focus_shortcut_status").catch((reason) => {
            if (live) setControlError(frameworkFilteredMessage(reason, "Could not read the focus shortcut behavior. Please retry."));
          });
          checkExclusion();
          readyRef.current = true;
          setOverlayReady(true);
          invoke("get_window_controls").then(
            (reply) => {
              const controls = readControls(reply);
              if (!live || !controls) return;
              setPinned(controls.pinned);
              setOpacityState(controls.opacity);
              setControlsReady(true);
            },
            () => {},
          );
        },
        (reason) => {
          if (!live) return;
          if (reason === UPDATE_INSTALLING_MESSAGE) {
            leaveRef.current();
            return;
          }
          const text = frameworkFilteredMessage(reason, "Olvarn could not switch to the meeting overlay.");
          setControlError(text);
          setStatus((s) => (s.kind === "checking" ? shareFailure(text) : s));
          readyRef.current = true;
          setOverlayReady(true);
        },
      );
    }
    return () => {
      live = false;
      document.documentElement.classList.remove("overlay-window");
      stopFocus();
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      onLeaveRef.current?.();
      if (native) invokeAndForget("set_window_mode", { mode: "main" });
    };
  }, [native, assistant, checkExclusion]);

  const togglePinned = useCallback(async () => {
    if (!native || pinPending) return;
    const next = !pinned;
    setPinPending(true);
    setControlError(null);
    try {
      await invoke("set_window_pinned", { pinned: next });
      setPinned(next);
    } catch (reason) {
      setControlError(frameworkFilteredMessage(reason, "Keep on top could not be changed. Please retry."));
    } finally {
      setPinPending(false);
    }
  }, [native, pinPending, pinned]);

  const setOpacity = useCallback(
    async (value: number) => {
      const next = Math.min(MAX_OPACITY, Math.max(MIN_OPACITY, Math.round(value)));
      // A step past a bound changes nothing, so nothing is sent.
      if (!native || next === opacity) return;
      const before = opacity;
      setOpacityState(next);
      try {
        await invoke("set_window_opacity", { opacity: next });
      } catch (reason) {
        setOpacityState(before);
        setControlError(frameworkFilteredMessage(reason, "Opacity could not be changed. Please retry."));
      }
    },
    [native, opacity],
  );

  const moving = useRef(false);
  const move = useCallback(
    (dx: number, dy: number, repeat: boolean) => {
      if (!native || (repeat && moving.current)) return;
      moving.current = true;
      invoke("move_pinned_window", { dx, dy })
        .catch((reason) => setControlError(frameworkFilteredMessage(reason, "Olvarn could not move the window.")))
        .finally(() => {
          moving.current = false;
        });
    },
    [native],
  );

  const jump = useCallback(
    (direction: "left" | "right" | "up" | "down") => {
      if (!native) return;
      const animate = !window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
      invoke("jump_pinned_window", { direction, animate }).catch((reason) =>
        setControlError(frameworkFilteredMessage(reason, "Olvarn could not move the window.")),
      );
    },
    [native],
  );

  const [shownInShare, setShownInShare] = useState(false);
  const [sharePending, setSharePending] = useState(false);
  const [shareError, setShareError] = useState<string | null>(null);
  const setHiddenFromShare = useCallback(
    async (hidden: boolean) => {
      if (!native || sharePending) return;
      setSharePending(true);
      setShareError(null);
      try {
        const reply = await invoke("set_capture_exclusion", { hidden });
        setStatus(reply === true ? { kind: "hidden" } : { kind: "disabled" });
        setShownInShare(!hidden);
      } catch (reason) {
        const text = frameworkFilteredMessage(reason, "Capture exclusion unavailable.");
        setShareError(text);
        if (hidden) setStatus(shareFailure(text));
      } finally {
        setSharePending(false);
      }
    },
    [native, sharePending],
  );

  return {
    native,
    status,
    shownInShare,
    sharePending,
    shareError,
    setHiddenFromShare,
    move,
    jump,
    overlayReady,
    controlsReady,
    pinned,
    pinPending,
    opacity,
    controlError,
    windowFocused,
    focusError,
    togglePinned,
    setOpacity,
  };
}

export type OverlayWindow = ReturnType<typeof useOverlayWindow>;
