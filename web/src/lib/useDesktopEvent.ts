// Follows one native event: for as long as a component is mounted (`useDesktopEvent`), or until
// the caller stops it (`followDesktopEvent`, for stores and tasks that outlive any page).
//
// Usage:
//   useDesktopEvent<UpdateStatus>("vyr:update-status", (status) => apply(status), setError);
//   const stop = followDesktopEvent("vyr:session-ended", () => finish());
//
// The hook subscribes once per event name: the handler and the error callback are read through
// references refreshed on every render, so passing new closures never resubscribes. Outside the
// desktop shell neither subscribes.

import { useEffect, useLayoutEffect, useRef } from "react";
import { isDesktop, listen, rejectionText, type Unlisten } from "./bridge";

/** Shown when a subscription fails without a message of its own. */
export const DESKTOP_EVENTS_FAILED_MESSAGE =
  "Desktop events could not be initialized. Restart Olvarn.";

/**
 * Passes each payload of `event` to `handler` until the returned function is called; a failed
 * subscription goes to `onError` as a sentence. Nothing reaches either once stopped, and a
 * subscription that settles after the stop is dropped at once. Never throws.
 */
export function followDesktopEvent<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  onError?: (message: string) => void,
): () => void {
  if (!isDesktop()) return () => {};
  let closed = false;
  let unlisten: Unlisten | null = null;
  listen<T>(event, (message) => {
    if (!closed) handler(message.payload);
  }).then(
    (stop) => {
      if (closed) stop().catch(() => {});
      else unlisten = stop;
    },
    (reason: unknown) => {
      if (closed) return;
      const text = rejectionText(reason);
      onError?.(text !== null && text.trim() !== "" ? text : DESKTOP_EVENTS_FAILED_MESSAGE);
    },
  );
  return () => {
    if (closed) return;
    closed = true;
    if (unlisten) unlisten().catch(() => {});
  };
}

/** Passes each payload of `event` to `handler` while mounted; subscription failures go to `onError`. */
export function useDesktopEvent<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  onError?: (message: string) => void,
): void {
  const handlerRef = useRef(handler);
  const onErrorRef = useRef(onError);
  // Layout effects run before the subscribing effect below, so a delivery always sees the
  // callbacks of the latest committed render.
  useLayoutEffect(() => {
    handlerRef.current = handler;
    onErrorRef.current = onError;
  });

  useEffect(
    () =>
      followDesktopEvent<T>(
        event,
        (payload) => handlerRef.current(payload),
        (message) => onErrorRef.current?.(message),
      ),
    [event],
  );
}
