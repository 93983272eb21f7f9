// The overlay's "More options" menu: the account, the session controls guide, the focus
// shortcut's behaviour, usage, the agent, saving to Meetings, question detection, the window
// (screen share, focus, opacity), what the other side is ("Listen to"), the session's figures
// with its logs, signing out and closing the window.

import { useEffect, useRef, useState } from "react";
import { Meter } from "../components/UsageViews";
import { answersMeter, transcriptionMeter } from "../lib/billing";
import { useBillingAccount } from "../lib/billingAccount";
import { frameworkFilteredMessage, invoke, isDesktop } from "../lib/bridge";
import type { Bindings } from "../lib/shortcuts";
import type { DetectionMode } from "./vyrs";
import { sessionSummary, sourceDescription } from "./listening";
import { SessionControlsDialog } from "./SessionControls";
import { meetingRow, type MeetingSave } from "./meetingSave";
import type { Listening } from "./useListening";
import { LIST_APPS_FAILED_MESSAGE } from "./useListening";
import type { OverlayWindow } from "./useOverlayWindow";
import { useMenuDismiss, WindowSection } from "./WindowControls";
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
  account: { name: string; email: string };
  bindings: Readonly<Bindings>;
  onSignOut?: () => void;
  signingOut?: boolean;
  /** Close Olvarn: the page ends its session as the window closes. */
  onCloseWindow: () => void;
  onClose: () => void;
}

export type FocusBehavior = "hide" | "keepVisible";
const READ_BEHAVIOR_FAILED = "Could not read the focus shortcut behavior. Please retry.";
const SAVE_BEHAVIOR_FAILED = "Could not save the focus shortcut behavior. Please retry.";

/** The focus shortcut's behaviour as the page keeps it; anything else is unknown. */
function asBehavior(value: unknown): FocusBehavior | null {
  return value === "hide" || value === "keepVisible" ? value : null;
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

export function OverlayMenu(props: OverlayMenuProps) {
  const { listening, vyrs, win, meeting, agentName, agentMode, agentError, answerBinding, onClose, bindings } = props;
  const native = isDesktop();
  const ref = useRef<HTMLDivElement>(null);
  const [controlsOpen, setControlsOpen] = useState(false);
  const controlsRef = useRef(false);
  controlsRef.current = controlsOpen;
  const { me } = useBillingAccount();
  const [behavior, setBehavior] = useState<FocusBehavior | null>(null);
  const [behaviorPending, setBehaviorPending] = useState(false);
  const [behaviorError, setBehaviorError] = useState<string | null>(null);
  useEffect(() => {
    if (!native) return;
    let live = true;
    invoke("get_focus_behavior").then(
      (reply) => {
        if (!live) return;
        const read = asBehavior(reply);
        setBehavior(read);
        if (read === null) setBehaviorError(READ_BEHAVIOR_FAILED);
      },
      (reason) => {
        if (live) setBehaviorError(frameworkFilteredMessage(reason, READ_BEHAVIOR_FAILED));
      },
    );
    return () => {
      live = false;
    };
  }, [native]);
  const changeBehavior = (next: FocusBehavior) => {
    if (behaviorPending) return;
    setBehaviorPending(true);
    setBehaviorError(null);
    invoke("set_focus_behavior", { behavior: next })
      .then(
        (reply) => {
          const saved = asBehavior(reply);
          if (saved === null) setBehaviorError(SAVE_BEHAVIOR_FAILED);
          else setBehavior(saved);
        },
        (reason) => setBehaviorError(frameworkFilteredMessage(reason, SAVE_BEHAVIOR_FAILED)),
      )
      .finally(() => setBehaviorPending(false));
  };
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(timer);
  }, []);

  useMenuDismiss(ref, onClose, controlsRef);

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
      <section className="overlay-menu__account" aria-label="Account">
        <span className="avatar" aria-hidden="true">
          {props.account.name.trim().charAt(0).toUpperCase()}
        </span>
        <span className="overlay-menu__who">
          <span className="overlay-menu__name">{props.account.name}</span>
          <span className="overlay-menu__email">{props.account.email}</span>
        </span>
      </section>
      <button type="button" onClick={() => setControlsOpen(true)}>
        Show controls
      </button>
      {controlsOpen && <SessionControlsDialog bindings={bindings} onClose={() => setControlsOpen(false)} />}
      {native && (
        <section aria-label="Focus shortcut">
          <label className="switch">
            <input
              type="checkbox"
              role="switch"
              checked={behavior === "keepVisible"}
              disabled={behavior === null || behaviorPending}
              aria-busy={behaviorPending}
              onChange={() => changeBehavior(behavior === "keepVisible" ? "hide" : "keepVisible")}
            />
            Keep visible on return
          </label>
          <p className="hint">
            When you press the focus shortcut to return to your meeting, leave the overlay in place with clicks passing through instead of hiding it.
          </p>
          {behaviorError !== null && <p role="alert">{behaviorError}</p>}
        </section>
      )}
      {me !== null && (
        <section aria-label="Usage" className="overlay-menu__usage">
          <Meter meter={transcriptionMeter(me)} />
          <Meter meter={answersMeter(me)} />
        </section>
      )}
      {agentName !== null && (
        <section aria-label="Agent">
          <p className="overlay-menu__agent">Agent · {agentName}</p>
          <p className="hint">The agent stays the same for this session. End it and start another to use a different one.</p>
          {agentError !== null && <p role="alert">{agentError}</p>}
        </section>
      )}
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
            data-tooltip={native ? undefined : "Vyrs are available in the desktop app."}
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
      <WindowSection win={win} bindings={bindings} />
      <section aria-label="Transcription">
        <label>
          Listen to{" "}
          <select
            value={source.kind === "app" ? source.id : ""}
            disabled={!native || !win.overlayReady || listening.sourcePending}
            data-tooltip={native ? undefined : "Choosing an app needs the Olvarn desktop app."}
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
          <p>Echo cancellation: {status.aecMode === "native" ? "By the sound server" : "By Olvarn"}</p>
        )}
      </section>
      <section aria-label="This session">
        <h2>This session</h2>
        <p data-testid="session-summary">{sessionSummary(status.session, now)}</p>
        <p className="hint">Session metrics and logs are saved on this PC.</p>
        <button
          type="button"
          disabled={!native}
          data-tooltip={native ? "" : "Logs are available in the desktop app."}
          onClick={() => invoke("open_log_folder").catch(() => {})}
        >
          Open logs
        </button>
      </section>
      {props.onSignOut && (
        <button type="button" disabled={props.signingOut} onClick={props.onSignOut}>
          {props.signingOut ? "Signing out…" : "Sign out"}
        </button>
      )}
      {native && (
        <button type="button" onClick={props.onCloseWindow}>
          Close Olvarn
        </button>
      )}
    </div>
  );
}
