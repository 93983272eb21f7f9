// The overlay window's controls as every overlay page shows them: the shortcut bindings with the
// pressed-key tracker, the in-window keys for opacity, moving and jumping, the bar's Keep on top
// button, the panel area's wait for overlay mode, the menu's window section and the menu's closing
// on Escape or a press outside it.
//
// Usage (inside an overlay page):
//   const bindings = useShortcutBindings();
//   useWindowControlKeys(win, bindings);
//   <KeepOnTopButton win={win} />  ...  <WindowSection win={win} bindings={bindings} />

import { Minus, Pin, PinOff, Plus } from "lucide-react";
import { useEffect, useState, type ReactNode, type RefObject } from "react";
import { IconLabel } from "../components/IconLabel";
import { displayBinding, loadBindings, matchesShortcut, onBindingsChanged, trackPressedKeys, type Bindings } from "../lib/shortcuts";
import { MAX_OPACITY, MIN_OPACITY, type OverlayWindow, type ShareStatus } from "./useOverlayWindow";

const JUMPS: readonly [string, "left" | "right" | "up" | "down"][] = [
  ["jumpLeft", "left"],
  ["jumpRight", "right"],
  ["jumpUp", "up"],
  ["jumpDown", "down"],
];
const MOVES: readonly [string, number, number][] = [
  ["moveLeft", -10, 0],
  ["moveRight", 10, 0],
  ["moveUp", 0, -10],
  ["moveDown", 0, 10],
];

/**
 * The current shortcut bindings, following changes made in Settings, with the pressed-key tracker
 * running while the page is mounted. Call it before any hook that matches keys.
 */
export function useShortcutBindings(): Readonly<Bindings> {
  const [bindings, setBindings] = useState(loadBindings);
  useEffect(() => trackPressedKeys(), []);
  useEffect(() => onBindingsChanged(setBindings), []);
  return bindings;
}

/**
 * The window controls' keys, while the controls are ready: opacity steps of 5, and moving or
 * jumping the window while it is pinned. Keys another handler already took are left alone.
 */
export function useWindowControlKeys(win: OverlayWindow, bindings: Readonly<Bindings>): void {
  useEffect(() => {
    if (!win.controlsReady) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      if (bindings.opacityDown && matchesShortcut(e, bindings.opacityDown, { repeat: true })) {
        e.preventDefault();
        void win.setOpacity(win.opacity - 5);
        return;
      }
      if (bindings.opacityUp && matchesShortcut(e, bindings.opacityUp, { repeat: true })) {
        e.preventDefault();
        void win.setOpacity(win.opacity + 5);
        return;
      }
      // Moving and jumping apply only to the pinned window; otherwise the keys keep their default.
      if (!win.pinned || win.pinPending) return;
      for (const [action, direction] of JUMPS) {
        const binding = bindings[action];
        if (binding && matchesShortcut(e, binding, { repeat: true })) {
          e.preventDefault();
          if (!e.repeat) win.jump(direction);
          return;
        }
      }
      for (const [action, dx, dy] of MOVES) {
        const binding = bindings[action];
        if (binding && matchesShortcut(e, binding, { repeat: true })) {
          e.preventDefault();
          win.move(dx, dy, e.repeat);
          return;
        }
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [bindings, win]);
}

/**
 * The overlay's panel area: nothing of it shows while the switch to overlay mode is in flight; once
 * it finished, successfully or not, the panels appear.
 */
export function OverlayPanelsGate({ win, children }: { win: Pick<OverlayWindow, "overlayReady">; children: ReactNode }) {
  return win.overlayReady ? <>{children}</> : null;
}

/** The bar's Keep on top button. */
export function KeepOnTopButton({ win }: { win: OverlayWindow }) {
  return (
    <button
      type="button"
      className="bar-button"
      aria-pressed={win.pinned}
      disabled={!win.native || win.pinPending}
      data-tooltip={win.pinned ? "Pinned on top. Click to unpin." : "Keep Olvarn on top of other windows"}
      onClick={() => void win.togglePinned()}
    >
      <IconLabel icon={win.pinned ? Pin : PinOff} label="Keep on top" />
    </button>
  );
}

/**
 * Closes a menu on Escape and on a pointer press outside it (the button that opened it and a
 * guided-tour tooltip excepted); `held` keeps it open while one of its dialogs is open.
 */
export function useMenuDismiss(ref: RefObject<HTMLElement | null>, onClose: () => void, held: RefObject<boolean> = { current: false }): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !held.current) onClose();
    };
    const onPointer = (e: PointerEvent) => {
      if (held.current) return;
      const target = e.target as Element | null;
      if (ref.current && target && !ref.current.contains(target) && !target.closest("[aria-expanded], .tour-tooltip")) onClose();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPointer);
    };
  }, [ref, onClose, held]);
}

/** The "Screen share" row's label. */
export function shareRowLabel(kind: "checking" | "hidden" | "disabled" | "warning"): string {
  switch (kind) {
    case "checking":
      return "Checking screen-share protection";
    case "hidden":
      return "Hidden from screen share";
    case "disabled":
      return "Visible in screen share";
    default:
      return "Capture exclusion unavailable";
  }
}

/**
 * What the "Screen share" row's switch means under the desktop's capture outcome; `shownInShare`:
 * the user showed Olvarn in screen share, so the switch can hide it again.
 */
export function shareHint(status: ShareStatus, shownInShare: boolean): string {
  switch (status.kind) {
    case "checking":
      return "Olvarn is checking whether this desktop can keep it out of screen share.";
    case "hidden":
      return "Turn off to show Olvarn in a screen share or recording.";
    case "disabled":
      return shownInShare
        ? "Olvarn shows in screen shares and recordings, and screenshots are off. Turn this on to hide it again."
        : "Olvarn shows in screen shares and recordings, and screenshots are off.";
    default:
      return status.ownCapturesOnly
        ? "Other programs' captures and screen sharing still show Olvarn on this desktop. Only Olvarn's own screenshots leave it out."
        : "Screen shares and recordings may show Olvarn, and screenshots are off.";
  }
}

/** The menu's window section: screen share, focus, opacity and the shortcut hints. */
export function WindowSection({ win, bindings }: { win: OverlayWindow; bindings: Readonly<Bindings> }) {
  const native = win.native;
  return (
    <section aria-label="Window">
      <p>
        Screen share: <span data-testid="share-row">{shareRowLabel(win.status.kind)}</span>
      </p>
      {win.status.kind === "warning" && <p className="hint">{win.status.message}</p>}
      {native && (
        <label className="switch">
          <input
            type="checkbox"
            role="switch"
            checked={win.status.kind === "hidden"}
            disabled={win.sharePending || (!win.shownInShare && win.status.kind !== "hidden")}
            onChange={() => void win.setHiddenFromShare(win.status.kind !== "hidden")}
          />
          Hide from screen share
        </label>
      )}
      {native && <p className="hint">{shareHint(win.status, win.shownInShare)}</p>}
      {win.shareError !== null && <p role="alert">{win.shareError}</p>}
      <p>Window: {win.windowFocused === null ? "Checking…" : win.windowFocused ? "Focused" : "Unfocused"}</p>
      <p className="hint">
        {win.windowFocused === false
          ? `Clicks pass through Olvarn. Press ${displayBinding(bindings.toggleVyr ?? "")} to focus it.`
          : "Switch to another app and clicks pass through Olvarn."}
      </p>
      <div className="stepper" role="group" aria-label="Opacity">
        <button
          type="button"
          aria-label="Decrease opacity"
          disabled={!native || !win.controlsReady || win.opacity <= MIN_OPACITY}
          onClick={() => void win.setOpacity(win.opacity - 5)}
        >
          <Minus className="icon" size={14} aria-hidden="true" />
        </button>
        <span>{`${win.opacity}%`}</span>
        <button
          type="button"
          aria-label="Increase opacity"
          disabled={!native || !win.controlsReady || win.opacity >= MAX_OPACITY}
          onClick={() => void win.setOpacity(win.opacity + 5)}
        >
          <Plus className="icon" size={14} aria-hidden="true" />
        </button>
      </div>
      <p className="hint">{`${displayBinding(bindings.toggleVyr ?? "")} shows or hides Olvarn. Your movement and opacity shortcuts are in Settings.`}</p>
      <p className="hint">{`${displayBinding(bindings.televyrPlay ?? "")} plays or pauses TeleVyr's script from any app, without taking you out of the meeting.`}</p>
      <p className="hint">
        {`${displayBinding(bindings.screenshot ?? "")} adds a screenshot of this screen to your next message from any app, then brings Olvarn forward so you can type your question. Olvarn is not in the screenshot.`}
      </p>
      <p className="hint">
        {`${displayBinding(bindings.sendTranscript ?? "")} sends the latest seconds of the call to Olvarn from any app, and Olvarn answers without taking you out of the meeting. Once every 10 seconds at most.`}
      </p>
    </section>
  );
}
