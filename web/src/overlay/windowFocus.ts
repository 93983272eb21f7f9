// Whether the program's window has the keyboard focus, as the desktop shell reports it: the
// shell emits "window://focus-changed" (true when the window gains the focus, false when it loses
// it) and answers `plugin:window|is_focused` with the current state.
//
// Usage:
//   const stop = trackWindowFocus({ listen, isFocused }, {
//     changed: (focused, gained) => setFocused(focused),
//     failed: (text) => setFocusError(text),
//   });
//   ...
//   stop();
//
// Tracking subscribes first and then asks; an answer that arrives after the first change event is
// dropped, since the event is newer. A failure of either step, or an answer that is not a
// boolean, is reported once and ends the tracking: the state stays unknown from then on.

import type { Unlisten } from "../lib/bridge";

export const FOCUS_CHANGED_EVENT = "window://focus-changed";
export const FOCUS_UNKNOWN_MESSAGE = "Olvarn could not tell whether its window has focus.";

export interface FocusSource {
  listen(handler: (payload: unknown) => void): Promise<Unlisten>;
  isFocused(): Promise<unknown>;
}

export interface FocusReceiver {
  /** `gained` is true when a change event reports the focus arriving (not for the first answer). */
  changed(focused: boolean, gained: boolean): void;
  failed(text: string): void;
}

function failureText(reason: unknown): string {
  if (typeof reason === "string" && reason.trim() !== "") return reason;
  if (reason instanceof Error && reason.message.trim() !== "") return reason.message;
  return FOCUS_UNKNOWN_MESSAGE;
}

/** Starts tracking; the returned function stops it (and drops the subscription). */
export function trackWindowFocus(source: FocusSource, receiver: FocusReceiver): () => void {
  let live = true;
  let sawEvent = false;
  let current: boolean | null = null;
  let unlisten: Unlisten | null = null;

  const stop = () => {
    live = false;
    const drop = unlisten;
    unlisten = null;
    if (drop) void drop().catch(() => {});
  };
  const fail = (reason: unknown) => {
    if (!live) return;
    stop();
    receiver.failed(failureText(reason));
  };

  source
    .listen((payload) => {
      if (!live) return;
      if (typeof payload !== "boolean") return;
      sawEvent = true;
      const gained = payload && current !== true;
      current = payload;
      receiver.changed(payload, gained);
    })
    .then(
      (drop) => {
        if (!live) {
          void drop().catch(() => {});
          return;
        }
        unlisten = drop;
        return source.isFocused().then(
          (answer) => {
            if (!live || sawEvent) return;
            if (typeof answer !== "boolean") return fail(FOCUS_UNKNOWN_MESSAGE);
            current = answer;
            receiver.changed(answer, false);
          },
          (reason) => {
            if (!sawEvent) fail(reason);
          },
        );
      },
      fail,
    );
  return stop;
}

/** The bar's focus indicator: its label and tooltip; `toggleVyr` is the focus shortcut as shown. */
export function focusIndicator(
  focused: boolean | null,
  error: string | null,
  toggleVyr: string,
): { label: string; tooltip: string } {
  if (error !== null) return { label: "Focus unavailable", tooltip: error };
  if (focused === null) return { label: "Checking…", tooltip: "Checking whether Olvarn has focus." };
  return focused
    ? { label: "Focused", tooltip: `Olvarn is focused and ready for clicks. ${toggleVyr} returns you to your meeting.` }
    : { label: "Unfocused", tooltip: `Unfocused. Clicks pass through Olvarn. Press ${toggleVyr} to focus it.` };
}
