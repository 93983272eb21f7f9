// The overlay's card hook: follows the native card task's cards and status, mirrors cards into
// the chat, and offers the manual request, dismissal, the detection mode and the session agent.
// The cards themselves live in a store, not in the hook's state: a streamed answer changes its
// card many times a second, and only the parts that read the card render again, not the page.
//
// Usage:
//   const vyrs = useVyrs({ native, transcript: listening.transcript, onBringForward });
//   const list = useStore(vyrs.list);    // in the part that shows them
//   vyrs.requestVyr();                   // the Answer action
//
// Render timings of cards go back to the native side in batches (see useRenderReports).
//
// The cards are those of one listening run of one overlay session: the native side starts each
// run, and each session, with none. When the page clears its cards, or the session ends
// ("vyr:session-ended"), their exchanges stay in the chat but belong to no card any more.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, frameworkFilteredMessage } from "../lib/bridge";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { createStore, type Store } from "../lib/store";
import { isRecord } from "../lib/validators";
import {
  answeredAgain,
  INITIAL_VYR_STATUS,
  parseVyr,
  parseVyrStatus,
  queueVyrTimings,
  vyrReducer,
  type DetectionMode,
  type PendingVyrTiming,
  type Vyr,
  type VyrAction,
  type VyrRenderStage,
  type VyrStatus,
} from "./vyrs";
import { cutText } from "./chatModel";
import { SESSION_ENDED_EVENT } from "./chatEngine";
import { endCallVyrs, mergeVyr, overlayChatStore, removeVyr, type ChatStore } from "./chatStore";
import type { TranscriptTurn } from "./transcript";
import { useRenderReports } from "./useRenderReports";

export const REQUEST_FAILED_MESSAGE = "Could not get a vyr. Please retry.";
export const MODE_UNCONFIRMED_MESSAGE = "Could not confirm the detection mode. Please try again.";

/** The question a card shows: its own, or the texts of the turns it came from. */
export function vyrQuestionText(vyr: Vyr, turns: readonly TranscriptTurn[]): string {
  if (vyr.question !== undefined) return cutText(vyr.question, 2000);
  const texts = vyr.triggerTurnIds
    .map((id) => turns.find((t) => t.turnId === id)?.text.trim() ?? "")
    .filter((t) => t !== "");
  return cutText(texts.join(" "), 2000);
}

/**
 * Cards that do not come from the native card task (the practice call): it publishes card and
 * status payloads in the native shapes, so they go through the same parsers.
 */
export interface VyrDriver {
  subscribe(onVyr: (payload: unknown) => void, onStatus: (payload: unknown) => void): () => void;
  /** What `get_vyrs` would answer: `{vyrs, status}`. */
  snapshot(): unknown;
  request(retryOf: string | null): Promise<void>;
  dismiss(vyrId: string): void;
  setMode(mode: DetectionMode): Promise<unknown>;
  setAgent(agentId: string | null, detectionMode: DetectionMode | null): Promise<unknown>;
}

export interface VyrsOptions {
  native: boolean;
  /** Takes the place of the native card task when given; the native side is then never asked. */
  driver?: VyrDriver;
  /** The live transcript, for the question text of a card. */
  transcript: Store<readonly TranscriptTurn[]>;
  /** Expands the panels and shows the assistant view. */
  onBringForward?: () => void;
  store?: ChatStore;
}

export function useVyrs({ native: inShell, driver, transcript, onBringForward, store = overlayChatStore }: VyrsOptions) {
  const native = inShell || driver !== undefined;
  // The list as of the latest action, so that an event is judged against every earlier one.
  const [list] = useState(() => createStore<readonly Vyr[]>([]));
  const dispatch = useCallback(
    (action: VyrAction) => {
      const current = list.getSnapshot();
      const next = vyrReducer(current, action);
      if (next === current) return false;
      list.update(() => next);
      return true;
    },
    [list],
  );
  const [availability, setAvailability] = useState<VyrStatus>(INITIAL_VYR_STATUS);
  const [requesting, setRequesting] = useState(false);
  const [error, setErrorState] = useState<string | null>(null);
  // Every card clears the error; setting the state it already holds would still render the page
  // now and then, so only a change is set.
  const errorRef = useRef<string | null>(null);
  const setError = useCallback((next: string | null) => {
    if (errorRef.current === next) return;
    errorRef.current = next;
    setErrorState(next);
  }, []);
  const [modePending, setModePending] = useState(false);
  const [modeError, setModeError] = useState<string | null>(null);
  const statusSeen = useRef(false);
  const statusSeq = useRef(0);
  const confirmedMode = useRef<{ requested: DetectionMode; confirmed: boolean } | null>(null);
  const dismissed = useRef(new Set<string>());
  const retryOf = useRef<string | null>(null);
  // Cards another card answered again: that card took their exchange in the chat.
  const answeredBy = useRef(new Set<string>());
  const requestingRef = useRef(false);
  const modePendingRef = useRef(false);
  const seenStages = useRef(new Map<string, Set<VyrRenderStage>>());

  const reports = useRenderReports<PendingVyrTiming, { vyrId: string; stage: VyrRenderStage; ipcMs: number; renderMs: number }>(
    inShell && driver === undefined,
    "record_vyr_render",
    (t, paintedAt) => ({ vyrId: t.vyrId, stage: t.stage, ipcMs: t.ipcMs, renderMs: Math.max(0, paintedAt - t.arrivedAt) }),
  );

  /** Mirrors a card into the chat; `retried` is the card it answered again, whose exchange it takes. */
  const mirror = useCallback(
    (vyr: Vyr, retried: string | null) => {
      if (vyr.status === "dismissed" || dismissed.current.has(vyr.vyrId)) {
        store.update((s) => removeVyr(s, vyr.vyrId));
        return;
      }
      if (retried !== null) answeredBy.current.add(retried);
      // A card answered again shows as the card that answered it, never a second time.
      if (answeredBy.current.has(vyr.vyrId)) return;
      const question = vyrQuestionText(vyr, transcript.getSnapshot());
      store.update((s) => mergeVyr(s, vyr, question, retried));
    },
    [store, transcript],
  );

  const takeVyr = useCallback((payload: unknown) => {
    const vyr = parseVyr(payload);
    if (!vyr) return;
    const queued: PendingVyrTiming[] = [];
    queueVyrTimings(seenStages.current, queued, vyr, performance.now(), Date.now());
    for (const entry of queued) reports.queue(entry);
    setError(null);
    const first = !list.getSnapshot().some((v) => v.vyrId === vyr.vyrId);
    // An older or equal revision changes nothing, in the list or in the chat.
    if (!dispatch({ type: "upsert", vyr })) return;
    // The card answered again belongs to the card its request made: the first manual card seen
    // after it. Updates of other cards never take it.
    let retried: string | null = null;
    if (first && vyr.mode === "manual") {
      retried = retryOf.current;
      retryOf.current = null;
    }
    mirror(list.getSnapshot().find((v) => v.vyrId === vyr.vyrId) ?? vyr, retried);
    // The stores' readers render in a microtask, before the next animation frame.
    reports.rendered();
  }, [reports, dispatch, mirror, list, setError]);

  const takeStatus = useCallback((payload: unknown) => {
    const status = parseVyrStatus(payload);
    if (!status) return;
    statusSeen.current = true;
    statusSeq.current += 1;
    const change = confirmedMode.current;
    if (change && status.detectionMode === change.requested) change.confirmed = true;
    setAvailability(status);
  }, []);

  const driven = driver !== undefined;
  useDesktopEvent("vyr:vyr", (payload) => {
    if (!driven) takeVyr(payload);
  });
  useDesktopEvent("vyr:status", (payload) => {
    if (!driven) takeStatus(payload);
  });
  useEffect(() => (driver ? driver.subscribe(takeVyr, takeStatus) : undefined), [driver, takeVyr, takeStatus]);

  useEffect(() => {
    if (!native) return;
    let live = true;
    (driver ? Promise.resolve(driver.snapshot()) : invoke("get_vyrs")).then(
      (reply) => {
        if (!live || !isRecord(reply)) return;
        const snapshot = Array.isArray(reply.vyrs) ? reply.vyrs.map(parseVyr).filter((v): v is Vyr => v !== null) : [];
        dispatch({ type: "hydrate", vyrs: snapshot });
        // A page shown anew (a reload) learns from the snapshot which card answered which again.
        const hydrated = list.getSnapshot();
        const links = answeredAgain(hydrated);
        for (const earlier of links.values()) answeredBy.current.add(earlier);
        for (const v of hydrated) mirror(v, links.get(v.vyrId) ?? null);
        const status = parseVyrStatus(reply.status);
        if (status && !statusSeen.current) setAvailability(status);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [native, driver, mirror, dispatch, list]);

  const requestVyr = useCallback(
    async (vyrId: string | null = null) => {
      if (!native || requestingRef.current) return;
      onBringForward?.();
      requestingRef.current = true;
      setRequesting(true);
      setError(null);
      retryOf.current = vyrId;
      try {
        await (driver ? driver.request(vyrId) : invoke("request_vyr", { retryOf: vyrId }));
      } catch (reason) {
        // A refused request made no card, so no later card answers the old one again.
        retryOf.current = null;
        setError(frameworkFilteredMessage(reason, REQUEST_FAILED_MESSAGE));
      } finally {
        requestingRef.current = false;
        setRequesting(false);
      }
    },
    [native, driver, onBringForward, setError],
  );

  const dismissVyr = useCallback(
    (vyrId: string) => {
      dismissed.current.add(vyrId);
      dispatch({ type: "dismiss", vyrId });
      store.update((s) => removeVyr(s, vyrId));
      if (driver) driver.dismiss(vyrId);
      else if (native) invoke("dismiss_vyr", { vyrId }).catch(() => {});
    },
    [native, driver, store, dispatch],
  );

  const setMode = useCallback(
    async (mode: DetectionMode) => {
      if (!native || modePendingRef.current) return;
      modePendingRef.current = true;
      setModePending(true);
      setModeError(null);
      const seqBefore = statusSeq.current;
      confirmedMode.current = { requested: mode, confirmed: false };
      try {
        const reply = parseVyrStatus(await (driver ? driver.setMode(mode) : invoke("set_vyr_mode", { mode })));
        if (!reply) throw MODE_UNCONFIRMED_MESSAGE;
        setAvailability((current) => {
          const eventArrived = statusSeq.current !== seqBefore;
          if (eventArrived && (confirmedMode.current?.confirmed || current.detectionMode === reply.detectionMode)) return current;
          return reply;
        });
      } catch (reason) {
        setModeError(`Couldn't change detection mode. ${frameworkFilteredMessage(reason, MODE_UNCONFIRMED_MESSAGE)}`);
      } finally {
        confirmedMode.current = null;
        modePendingRef.current = false;
        setModePending(false);
      }
    },
    [native, driver],
  );

  /** Hands the session's agent to the card task; true when it was taken. */
  const applySessionAgent = useCallback(
    async (agentId: string | null, detectionMode: DetectionMode | null): Promise<boolean> => {
      const seqBefore = statusSeq.current;
      try {
        const reply = parseVyrStatus(
          await (driver ? driver.setAgent(agentId, detectionMode) : invoke("set_session_agent", { agentId, detectionMode })),
        );
        if (reply && statusSeq.current === seqBefore) setAvailability(reply);
        return true;
      } catch {
        return false;
      }
    },
    [driver],
  );

  const clear = useCallback(() => {
    dispatch({ type: "clear" });
    seenStages.current.clear();
    reports.reset();
    dismissed.current.clear();
    answeredBy.current.clear();
    retryOf.current = null;
    store.update(endCallVyrs);
    setError(null);
  }, [reports, dispatch, setError, store]);

  // The session's cards end with it, even while the page still shows.
  useDesktopEvent(SESSION_ENDED_EVENT, () => {
    if (!driven) clear();
  });

  return {
    list,
    availability,
    requesting,
    error,
    modePending,
    modeError,
    requestVyr,
    dismissVyr,
    setMode,
    applySessionAgent,
    clear,
  };
}

export type Vyrs = ReturnType<typeof useVyrs>;
