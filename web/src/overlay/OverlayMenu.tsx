// The overlay's "More options" menu: saving to Meetings, question detection, what the other side
// is ("Listen to"), echo cancellation and the window's opacity.

import { useEffect, useRef } from "react";
import { isDesktop } from "../lib/bridge";
import type { DetectionMode } from "./cards";
import { sourceDescription } from "./listening";
import { meetingRow, type MeetingSave } from "./meetingSave";
import type { Listening } from "./useListening";
import { LIST_APPS_FAILED_MESSAGE } from "./useListening";
import { MAX_OPACITY, MIN_OPACITY, type OverlayWindow } from "./useOverlayWindow";
import type { Vyrs } from "./useVyrs";

export interface OverlayMenuProps {
  listening: Listening;
  vyrs: Vyrs;
  win: OverlayWindow;
  meeting: MeetingSave;
  agentName: string | null;
  agentMode: boolean;
  agentError: string | null;
  answerBinding: string;
  onClose: () => void;
}

/** The hint under "Question detection": the first case that holds. */
export function detectionHint(p: {
  state: string;
  message?: string;
  mode: DetectionMode;
  themOn: boolean;
  limitMessage?: string;
  appName: string | null;
  answerBinding: string;
}): string {
  if ((p.state === "paused" || p.state === "unavailable") && p.message) return p.message;
  if (p.mode === "off") return `Question detection is off. Answer (${p.answerBinding}) asks for a vyr anytime.`;
  if (p.themOn && p.limitMessage) return p.limitMessage;
  if (p.themOn && p.mode === "assist") {
    return "Olvarn shows each question it hears under the chat, without answering it. Press Answer on one for a suggested reply, or Compose to edit it first. Auto answers without a click.";
  }
  if (p.themOn) return `Olvarn detects questions and suggests answers automatically. Answer (${p.answerBinding}) asks for one anytime.`;
  if (p.appName !== null) return `Question detection needs ${p.appName}, where the questions come from. Turn it on in the bar.`;
  return "Question detection needs system audio, where the other side's questions come from. Turn it on in the bar.";
}

export function OverlayMenu({ listening, vyrs, win, meeting, agentName, agentMode, agentError, answerBinding, onClose }: OverlayMenuProps) {
  const native = isDesktop();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (ref.current && target && !ref.current.contains(target) && !target.closest("[aria-expanded]")) onClose();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPointer);
    };
  }, [onClose]);

  const status = listening.status;
  const source = listening.source;
  const availability = vyrs.availability;
  const row = meetingRow(meeting.requested, meeting.status, meeting.error);
  const apps = [...listening.apps.list];
  if (source.kind === "app") {
    const at = apps.findIndex((a) => a.id === source.id);
    const current = at >= 0 ? apps.splice(at, 1)[0]! : { id: source.id, name: source.name, playing: false };
    apps.unshift(current);
  }

  return (
    <div className="overlay-menu" role="dialog" aria-label="More options" ref={ref}>
      {agentName !== null && <p className="overlay-menu__agent">Agent: {agentName}</p>}
      {agentError !== null && <p role="alert">{agentError}</p>}
      {native && meeting.valid && (
        <section aria-label="Meetings">
          <label className="switch">
            <input
              type="checkbox"
              role="switch"
              checked={meeting.requested}
              disabled={meeting.pending}
              aria-busy={meeting.pending}
              onChange={() => meeting.setSaving(!meeting.requested)}
            />
            Save to Meetings
          </label>
          <p className="hint">Turning on includes the transcript so far. Turning off stops adding new content; anything already saved stays in Meetings.</p>
          <p>
            Meetings: <span className={row.good ? "state--good" : undefined}>{row.state}</span>
          </p>
          {row.hint !== null && <p className="hint">{row.hint}</p>}
        </section>
      )}
      <section aria-label="Question detection">
        <label>
          Question detection{" "}
          <select
            value={availability.detectionMode}
            disabled={!native || vyrs.modePending}
            title={native ? undefined : "Vyrs are available in the desktop app."}
            onChange={(e) => void vyrs.setMode(e.target.value as DetectionMode)}
          >
            <option value="off">Off</option>
            <option value="assist">Assist</option>
            <option value="auto">Auto</option>
          </select>
        </label>
        <p className="hint">
          {detectionHint({
            state: availability.state,
            message: availability.message,
            mode: availability.detectionMode,
            themOn: status.transcribe.them,
            limitMessage: availability.limit?.message,
            appName: source.kind === "app" ? source.name : null,
            answerBinding,
          })}
        </p>
        {agentMode && agentName !== null && <p className="hint">This session started in {agentName}'s mode. A change here lasts for this session only.</p>}
        {vyrs.modePending && <p className="hint">{agentMode ? "Changing detection mode…" : "Saving detection mode…"}</p>}
        {vyrs.modeError !== null && <p role="alert">{vyrs.modeError}</p>}
      </section>
      <section aria-label="Transcription">
        <label>
          Listen to{" "}
          <select
            value={source.kind === "app" ? source.id : ""}
            disabled={!native || !win.overlayReady || listening.sourcePending}
            title={native ? undefined : "Choosing an app needs the Olvarn desktop app."}
            onFocus={() => void listening.listApps()}
            onChange={(e) => void listening.setSource(e.target.value === "" ? null : e.target.value)}
          >
            <option value="">All system audio</option>
            {apps.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
                {a.playing ? " (playing)" : ""}
              </option>
            ))}
          </select>
        </label>
        <p className="hint">{sourceDescription(source)}</p>
        {listening.apps.loading && <p className="hint">Looking for your apps…</p>}
        {listening.apps.failed && <p className="hint">{LIST_APPS_FAILED_MESSAGE}</p>}
        {!listening.apps.loading && !listening.apps.failed && apps.length === 0 && source.kind !== "app" && (
          <p className="hint">No other apps are open right now.</p>
        )}
        {listening.sourcePending && <p className="hint">Changing what Olvarn listens to…</p>}
        {listening.sourceError !== null && <p role="alert">{listening.sourceError}</p>}
        <p className="hint">The choice lasts for this session. The next one starts on all system audio.</p>
        <p className="hint">
          {source.kind === "app"
            ? `The other side is ${source.name}: everything it plays, and nothing else on this PC. Your microphone is you.`
            : "System audio is the other side of the call; your microphone is you."}
        </p>
        <p className="hint">
          With your microphone off, your words stay out of the transcript, Olvarn may suggest an answer to something you already said, and a saved meeting will only have the other side.
        </p>
        <p className="hint">With both off, Olvarn pauses and keeps the transcript. End finishes the session.</p>
        {status.transcribe.you && status.aecMode !== undefined && status.aecMode !== "none" && (
          <p>Echo cancellation: {status.aecMode === "native" ? "By Windows" : "By Olvarn"}</p>
        )}
      </section>
      <section aria-label="Window">
        <span>Opacity {win.opacity}%</span>
        <button type="button" disabled={!native || win.opacity <= MIN_OPACITY} onClick={() => void win.setOpacity(win.opacity - 5)}>
          Decrease
        </button>
        <button type="button" disabled={!native || win.opacity >= MAX_OPACITY} onClick={() => void win.setOpacity(win.opacity + 5)}>
          Increase
        </button>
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
        {win.shareError !== null && <p role="alert">{win.shareError}</p>}
        <p className="hint">
          {win.status.kind === "hidden"
            ? "Hidden from screen share."
            : win.status.kind === "disabled"
              ? "Visible in screen share."
              : win.status.kind === "checking"
                ? "Checking screen share…"
                : `Capture exclusion unavailable. ${win.status.message}`}
        </p>
      </section>
    </div>
  );
}
