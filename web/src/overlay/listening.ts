// The listening status as the overlay reads it, the capture source rules and the channel
// buttons' lights and tooltips.
//
// Usage:
//   const next = acceptListeningStatus(current, parseListeningStatus(payload));
//   if (next) setState(next);        // null: older revision, ignored
//
// Pure functions only; the overlay's listening hook holds the state.

import { isRecord } from "../lib/validators";

export type ListeningStateName = "idle" | "starting" | "listening" | "reconnecting" | "paused" | "stopping" | "error";
export type Channel = "them" | "you";

export type CaptureSource = { kind: "system" } | { kind: "app"; id: string; name: string; gone: boolean };

export interface ChannelStatus {
  state: string;
  latencyMs?: number;
  dropsCount: number;
  captureIssue?: unknown;
  message?: string;
}

export interface ListeningStatus {
  state: ListeningStateName;
  transcribe: { them: boolean; you: boolean };
  pauseReason?: "user" | "silence" | "limit";
  revision: number | null;
  channels: { them: ChannelStatus; you: ChannelStatus };
  aec: boolean;
  aecMode?: "none" | "native" | "software";
  source: CaptureSource;
  message?: string;
  warning?: string;
  session?: SessionStats;
}

export interface SessionStats {
  startedAtMs: number;
  turns: { them: number; you: number };
  lagMsAvg?: number;
}

export const INITIAL_LISTENING_STATUS: ListeningStatus = {
  state: "idle",
  transcribe: { them: false, you: false },
  revision: 0,
  channels: { them: { state: "idle", dropsCount: 0 }, you: { state: "idle", dropsCount: 0 } },
  aec: true,
  source: { kind: "system" },
};

const STATES: readonly string[] = ["idle", "starting", "listening", "reconnecting", "paused", "stopping", "error"];
const PAUSES: readonly string[] = ["user", "silence", "limit"];
const AEC_MODES: readonly string[] = ["none", "native", "software"];
// C0 controls, DEL and C1 controls.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

function optionalText(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}

/** An app id from the native side: 1 to 255 characters without control characters. */
export function isValidAppId(value: unknown): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= 255 && !CONTROL.test(value);
}

/** An app name trimmed to 1 to 80 characters without control characters, or null. */
export function validAppName(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const name = value.trim();
  return name.length >= 1 && name.length <= 80 && !CONTROL.test(name) ? name : null;
}

/** A capture source; anything that is not a valid app reads as all system audio. */
export function parseCaptureSource(value: unknown): CaptureSource {
  if (!isRecord(value) || value.kind !== "app" || !isValidAppId(value.id)) return { kind: "system" };
  const name = validAppName(value.name);
  if (name === null) return { kind: "system" };
  return { kind: "app", id: value.id, name, gone: value.gone === true };
}

export interface CaptureApp {
  id: string;
  name: string;
  playing: boolean;
  icon?: string;
}

export const MAX_CAPTURE_APPS = 30;
const MAX_ICON = 64_000;
const ICON = /^data:image\/png;base64,[A-Za-z0-9+/]*={0,2}$/;

/** The apps offered under "Listen to": valid entries, first of each id, at most 30. */
export function parseCaptureSourceList(value: unknown): CaptureApp[] {
  if (!Array.isArray(value)) return [];
  const out: CaptureApp[] = [];
  for (const raw of value) {
    if (out.length >= MAX_CAPTURE_APPS) break;
    if (!isRecord(raw) || !isValidAppId(raw.id)) continue;
    const name = validAppName(raw.name);
    if (name === null || out.some((a) => a.id === raw.id)) continue;
    const app: CaptureApp = { id: raw.id, name, playing: raw.playing === true };
    if (typeof raw.icon === "string" && raw.icon.length <= MAX_ICON && ICON.test(raw.icon)) app.icon = raw.icon;
    out.push(app);
  }
  return out;
}

export function sourceKey(source: CaptureSource): string {
  return source.kind === "app" ? source.id : "system";
}

function parseChannel(value: unknown): ChannelStatus {
  if (!isRecord(value)) return { state: "idle", dropsCount: 0 };
  const channel: ChannelStatus = {
    state: typeof value.state === "string" ? value.state : "idle",
    dropsCount: typeof value.dropsCount === "number" ? value.dropsCount : 0,
  };
  if (typeof value.latencyMs === "number" && Number.isFinite(value.latencyMs)) channel.latencyMs = value.latencyMs;
  if (value.captureIssue !== undefined && value.captureIssue !== null) channel.captureIssue = value.captureIssue;
  const message = optionalText(value.message);
  if (message !== undefined) channel.message = message;
  return channel;
}

/** A listening status payload, or null when its `state` is unknown. */
export function parseListeningStatus(value: unknown): ListeningStatus | null {
  if (!isRecord(value) || typeof value.state !== "string" || !STATES.includes(value.state)) return null;
  const transcribe = isRecord(value.transcribe) ? value.transcribe : {};
  const channels = isRecord(value.channels) ? value.channels : {};
  const status: ListeningStatus = {
    state: value.state as ListeningStateName,
    transcribe: { them: transcribe.them === true, you: transcribe.you === true },
    revision: typeof value.revision === "number" && Number.isFinite(value.revision) ? value.revision : null,
    channels: { them: parseChannel(channels.them), you: parseChannel(channels.you) },
    aec: value.aec !== false,
    source: parseCaptureSource(value.source),
  };
  if (typeof value.pauseReason === "string" && PAUSES.includes(value.pauseReason)) {
    status.pauseReason = value.pauseReason as ListeningStatus["pauseReason"];
  }
  if (typeof value.aecMode === "string" && AEC_MODES.includes(value.aecMode)) {
    status.aecMode = value.aecMode as ListeningStatus["aecMode"];
  }
  const message = optionalText(value.message);
  if (message !== undefined) status.message = message;
  const warning = optionalText(value.warning);
  if (warning !== undefined) status.warning = warning;
  const session = parseSessionStats(value.session);
  if (session) status.session = session;
  return status;
}

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

function parseSessionStats(value: unknown): SessionStats | null {
  if (!isRecord(value) || !isCount(value.startedAtMs) || !isRecord(value.turns)) return null;
  const { them, you } = value.turns;
  if (!isCount(them) || !isCount(you)) return null;
  const stats: SessionStats = { startedAtMs: value.startedAtMs, turns: { them, you } };
  if (isCount(value.lagMsAvg)) stats.lagMsAvg = value.lagMsAvg;
  return stats;
}

/** "{minutes} min · {turns} turns · lag ~{ms} ms", or "No session yet" without statistics. */
export function sessionSummary(stats: SessionStats | undefined, nowMs: number): string {
  if (!stats) return "No session yet";
  const minutes = Math.max(0, Math.round((nowMs - stats.startedAtMs) / 60_000));
  const turns = stats.turns.them + stats.turns.you;
  const parts = [`${minutes} min`, turns === 1 ? "1 turn" : `${turns} turns`];
  if (stats.lagMsAvg !== undefined) parts.push(`lag ~${Math.round(stats.lagMsAvg)} ms`);
  return parts.join(" · ");
}

export interface ListeningView {
  status: ListeningStatus;
  /** Counts listening runs: advances each time a status taken as "idle" gives way to anything but "stopping". */
  startId: number;
  /** A status was taken. The first one only says where a run already is (the page may have been reloaded during it). */
  taken: boolean;
  /** A status of a run under way (neither idle nor stopping) was taken: a run of this session. */
  running: boolean;
}

export const INITIAL_LISTENING_VIEW: ListeningView = { status: INITIAL_LISTENING_STATUS, startId: 0, taken: false, running: false };

/**
 * The view after `next` arrives, or null when it is older than what is held. A status without a
 * numeric revision, or with one at least the current, is taken (an equal revision replaces).
 *
 * A session's page sees its own runs start. "Stopping" before any of them is the wind-down of the
 * previous session's listening, which the new session does not wait for: it reads as idle, the
 * channels off and free to switch on.
 */
export function acceptListeningStatus(view: ListeningView, next: ListeningStatus | null): ListeningView | null {
  if (!next) return null;
  const held = view.status.revision;
  if (next.revision !== null && held !== null && next.revision < held) return null;
  const running = view.running || (next.state !== "idle" && next.state !== "stopping");
  const status = next.state === "stopping" && !running ? windingDown(next) : next;
  const newRun = view.taken && view.status.state === "idle" && status.state !== "idle" && status.state !== "stopping";
  return { status, startId: newRun ? view.startId + 1 : view.startId, taken: true, running };
}

/** An earlier session's listening that is stopping, as a new session shows it: idle, nothing on. */
function windingDown(status: ListeningStatus): ListeningStatus {
  return {
    ...INITIAL_LISTENING_STATUS,
    revision: status.revision,
    aec: status.aec,
    source: status.source,
  };
}

// ---- Channel buttons -----------------------------------------------------------------------

export type ChannelLight = "none" | "error" | "listening" | "busy";

export function channelLight(status: ListeningStatus, channel: Channel): ChannelLight {
  if (!status.transcribe[channel]) return "none";
  const c = status.channels[channel];
  if (c.state === "failed") return "error";
  if (c.state === "streaming" && c.captureIssue === undefined) return "listening";
  return "busy";
}

export interface ChannelContext {
  native: boolean;
  overlayReady: boolean;
  /** The blocking text while transcription is blocked by a usage limit, else null. */
  blockedText: string | null;
}

export function channelTooltip(status: ListeningStatus, channel: Channel, ctx: ChannelContext): string {
  const on = status.transcribe[channel];
  if (!on && ctx.blockedText !== null) return ctx.blockedText;
  if (!ctx.native) return "Listening is available in the desktop app.";
  if (!ctx.overlayReady) return "Olvarn is still starting.";
  if (status.state === "stopping") return "Stopping…";
  const app = channel === "them" && status.source.kind === "app" ? status.source : null;
  if (app && app.gone) return `${app.name} isn't running. Pick another app in More options.`;
  if (!on) {
    if (channel === "you") return "Transcribe your microphone.";
    return app ? `Transcribe what ${app.name} plays, the other side of the call.` : "Transcribe system audio, the other side of the call.";
  }
  const label = channel === "you" ? "Your microphone" : app ? app.name : "System audio";
  const c = status.channels[channel];
  switch (c.state) {
    case "failed":
      return `${label} stopped transcribing. ${c.message ?? "Turn it off and on to try again."}`;
    case "waiting":
      if (channel === "you") return "Waiting for the microphone. Click to stop.";
      return app ? `Waiting for ${app.name}. Click to stop.` : "Waiting for the playback device. Click to stop.";
    case "reconnecting":
      return `${label} is reconnecting. Click to stop.`;
    case "streaming":
      if (channel === "you") return "Your microphone is transcribed. Click to stop.";
      return app
        ? `${app.name} is transcribed, and nothing else on this PC. Click to stop.`
        : "System audio, the other side of the call, is transcribed. Click to stop.";
    default:
      return `${label} is starting. Click to stop.`;
  }
}

/** The listening label of the transcript panel's header. */
export function listeningLabel(status: ListeningStatus, ranThisPage: boolean): string {
  switch (status.state) {
    case "listening": {
      const latencies = [status.channels.them.latencyMs, status.channels.you.latencyMs].filter(
        (v): v is number => v !== undefined,
      );
      return latencies.length ? `Listening · ~${Math.round(Math.max(...latencies))} ms` : "Listening";
    }
    case "starting":
      return "Starting…";
    case "reconnecting":
      return "Reconnecting…";
    case "stopping":
      return "Stopping…";
    case "paused":
      if (status.pauseReason === "silence") return "Paused after 5 minutes of silence.";
      if (status.pauseReason === "limit") return "Paused: transcription time is used up.";
      return "Paused";
    case "idle":
      return ranThisPage ? "Stopped" : "Not listening";
    case "error":
      return "Stopped";
  }
}

/** The source description shown by the chip and under "Listen to". */
export function sourceDescription(source: CaptureSource): string {
  if (source.kind === "system") return "Olvarn hears everything this PC plays. Pick an app to hear only that one.";
  if (source.gone) return `${source.name} isn't running. Open it again, or pick another app.`;
  return `Olvarn hears only ${source.name}: every window and tab of it, and nothing else.`;
}
