// The overlay's listening hook: mirrors the native listening status and the live transcript,
// switches channels and the capture source, and reports how long transcript lines take to paint.
// The transcript changes with every word, so it is a store of its own: a word renders the parts
// that read the lines, not the page that holds the hook.
//
// Usage:
//   const listening = useListening({ native, overlayReady, onChannelOn: showTranscript });
//   listening.setTranscription("them", true);
//   const turns = useStore(listening.transcript);
//   useLayoutEffect(() => listening.linesRendered(), [turns]);   // in the view that draws the lines
//
// Leaving the page stops listening (the native side then ends the session).

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, invokeAndForget, frameworkFilteredMessage } from "../lib/bridge";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { createStore, type Store } from "../lib/store";
import { isRecord } from "../lib/validators";
import {
  acceptListeningStatus,
  INITIAL_LISTENING_VIEW,
  parseCaptureSourceList,
  parseListeningStatus,
  type CaptureApp,
  type Channel,
  type ListeningView,
} from "./listening";
import { createPartialGather } from "./partialPaint";
import { applyTurn, parseTurn, type TranscriptTurn } from "./transcript";
import { useRenderReports } from "./useRenderReports";

export const LISTENING_FAILED_MESSAGE = "Listening could not be changed. Please retry.";
export const LIST_APPS_FAILED_MESSAGE = "Could not list your apps. Olvarn keeps listening to what it has.";

interface LatencySample {
  turnId: string;
  isFinal: boolean;
  ipcMs: number;
  arrivedAt: number;
}

/**
 * Listening that does not come from the native side (the practice call): it publishes status and
 * transcript payloads in the native shapes, so they go through the same parsers.
 */
export interface ListeningDriver {
  subscribe(onStatus: (payload: unknown) => void, onTurn: (payload: unknown) => void): () => void;
  status(): unknown;
  setTranscription(channel: Channel, on: boolean): Promise<unknown>;
  setSource(appId: string | null): Promise<unknown>;
}

export interface ListeningOptions {
  native: boolean;
  /** Called when a channel is switched on: the page shows the transcript column. */
  onChannelOn?: () => void;
  /** Takes the place of the native listening when given; the native side is then never asked. */
  driver?: ListeningDriver;
}

export function useListening({ native: inShell, onChannelOn, driver }: ListeningOptions) {
  const native = inShell || driver !== undefined;
  const [view, setView] = useState<ListeningView>(INITIAL_LISTENING_VIEW);
  const [transcript] = useState<Store<readonly TranscriptTurn[]>>(() => createStore<readonly TranscriptTurn[]>([]));
  const setTurns = transcript.update;
  // Words in progress are painted at most once per gather interval; final words at once.
  const [gather] = useState(() =>
    createPartialGather((turns) => setTurns((list) => turns.reduce<readonly TranscriptTurn[]>(applyTurn, list))),
  );
  useEffect(() => () => gather.flush(), [gather]);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<{ them: boolean; you: boolean }>({ them: false, you: false });
  const [sourcePending, setSourcePending] = useState(false);
  const [sourceError, setSourceError] = useState<string | null>(null);
  const [apps, setApps] = useState<{ loading: boolean; failed: boolean; list: CaptureApp[] }>({ loading: false, failed: false, list: [] });
  const statusSeen = useRef(false);
  const pendingRef = useRef({ them: false, you: false });
  const sourcePendingRef = useRef(false);
  const mounted = useRef(true);

  const reports = useRenderReports<LatencySample, { turnId: string; isFinal: boolean; ipcMs: number; renderMs: number }>(
    inShell && driver === undefined,
    "record_render_latency",
    (s, paintedAt) => ({ turnId: s.turnId, isFinal: s.isFinal, ipcMs: s.ipcMs, renderMs: Math.max(0, paintedAt - s.arrivedAt) }),
  );

  const take = useCallback((payload: unknown) => {
    const parsed = parseListeningStatus(payload);
    setView((current) => acceptListeningStatus(current, parsed) ?? current);
  }, []);

  const driven = driver !== undefined;
  useDesktopEvent(
    "vyr:listening-status",
    (payload) => {
      if (driven) return;
      statusSeen.current = true;
      take(payload);
    },
    setError,
  );
  useDesktopEvent(
    "vyr:transcript",
    (payload) => {
      if (driven) return;
      if (isRecord(payload) && typeof payload.emittedAtMs === "number") {
        reports.queue({
          turnId: String(payload.turnId),
          isFinal: payload.isFinal === true,
          ipcMs: Math.max(0, Date.now() - payload.emittedAtMs),
          arrivedAt: performance.now(),
        });
      }
      gather.push(parseTurn(payload));
    },
    setError,
  );

  useEffect(() => {
    if (!driver) return;
    mounted.current = true;
    take(driver.status());
    const stop = driver.subscribe(take, (payload) => gather.push(parseTurn(payload)));
    return () => {
      mounted.current = false;
      stop();
    };
  }, [driver, take, gather]);

  useEffect(() => {
    mounted.current = true;
    if (!native || driver) return;
    invoke("get_listening_status").then(
      (reply) => {
        if (!statusSeen.current) take(reply);
      },
      () => {},
    );
    invoke("get_transcript").then(
      (reply) => {
        if (!Array.isArray(reply)) return;
        setTurns((list) => reply.reduce<readonly TranscriptTurn[]>((acc, t) => applyTurn(acc, parseTurn(t)), list));
      },
      () => {},
    );
    return () => {
      mounted.current = false;
      invokeAndForget("stop_listening");
    };
  }, [native, driver, take]);

  const setTranscription = useCallback(
    async (channel: Channel, on: boolean) => {
      if (!native || pendingRef.current[channel]) return;
      if (on) onChannelOn?.();
      pendingRef.current = { ...pendingRef.current, [channel]: true };
      setPending(pendingRef.current);
      setError(null);
      try {
        take(await (driver ? driver.setTranscription(channel, on) : invoke("set_transcription", { channel, on })));
      } catch (reason) {
        if (mounted.current) setError(frameworkFilteredMessage(reason, LISTENING_FAILED_MESSAGE));
      } finally {
        pendingRef.current = { ...pendingRef.current, [channel]: false };
        if (mounted.current) setPending(pendingRef.current);
      }
    },
    [native, driver, onChannelOn, take],
  );

  /** Hands the start source to the native side; true when it was taken. */
  const applySessionSource = useCallback(
    async (appId: string | null): Promise<boolean> => {
      try {
        take(await (driver ? driver.setSource(appId) : invoke("set_capture_source", { appId })));
        return true;
      } catch {
        return false;
      }
    },
    [driver, take],
  );

  const setSource = useCallback(
    async (appId: string | null) => {
      if (!native || sourcePendingRef.current) return;
      sourcePendingRef.current = true;
      setSourcePending(true);
      setSourceError(null);
      try {
        take(await (driver ? driver.setSource(appId) : invoke("set_capture_source", { appId })));
      } catch (reason) {
        if (mounted.current) setSourceError(`Couldn't change what Olvarn listens to. ${frameworkFilteredMessage(reason, LISTENING_FAILED_MESSAGE)}`);
      } finally {
        sourcePendingRef.current = false;
        if (mounted.current) setSourcePending(false);
      }
    },
    [native, driver, take],
  );

  const listApps = useCallback(async () => {
    if (!native || driver) return;
    setApps((a) => ({ ...a, loading: true, failed: false }));
    try {
      const list = parseCaptureSourceList(await invoke("list_capture_sources"));
      if (mounted.current) setApps({ loading: false, failed: false, list });
    } catch {
      if (mounted.current) setApps((a) => ({ ...a, loading: false, failed: true }));
    }
  }, [native, driver]);

  // A cleared transcript also forgets the words in progress it held back.
  const clear = useCallback(() => {
    gather.discard();
    setTurns(() => []);
  }, [gather, setTurns]);

  /** Clears the native transcript, then the page's copy; rejects with the failure text. */
  const restart = useCallback(async () => {
    if (driver) {
      clear();
      return;
    }
    try {
      await invoke("clear_transcript");
    } catch (reason) {
      throw new Error(frameworkFilteredMessage(reason, "Couldn't restart the transcript. Please try again."));
    }
    clear();
  }, [driver, clear]);

  return {
    /** True when a driver, not the native side, is listening. */
    driven,
    status: view.status,
    startId: view.startId,
    source: view.status.source,
    /** The live transcript, in the order the lines arrived. */
    transcript,
    /** The view that draws the lines calls this after each render of them, for the paint timings. */
    linesRendered: reports.rendered,
    /** The view that draws the lines calls this as it appears and goes: lines that arrived while no
     *  view showed them have no paint time. */
    linesUnshown: reports.reset,
    error,
    setError,
    pending,
    sourcePending,
    sourceError,
    apps,
    setTranscription,
    applySessionSource,
    setSource,
    listApps,
    clear,
    restart,
  };
}

export type Listening = ReturnType<typeof useListening>;
