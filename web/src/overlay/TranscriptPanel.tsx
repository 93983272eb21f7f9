// The transcript column of the overlay: the live two-sided transcript grouped by speaker, with
// search, follow, copy and restart, the transcription notices, and the tab switch to Insights,
// which lists every card of the call (Insights).

import { memo, useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { ArrowDownToLine, Check, ChevronDown, ChevronUp, Copy, PanelRightClose, Quote, RotateCcw, Search, X } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { Mascot } from "../components/Mascot";
import { Modal } from "../components/Modal";
import { invoke, isDesktop } from "../lib/bridge";
import { useScrollReach } from "../lib/useScrollReach";
import { useStore, useStoreSelector, type Store } from "../lib/store";
import { activeVyr, isInFlight, questionTurnIds, type Vyr, type VyrStatus } from "./vyrs";
import { writeClipboard } from "./clipboard";
import { Insights } from "./Insights";
import { listeningLabel, sourceKey, type ListeningStatus } from "./listening";
import { PlanButton } from "./PlanButton";
import { TRANSCRIPTION_BACK } from "./usageLimits";
import type { Listening } from "./useListening";
import type { QuoteSpeaker } from "./chatModel";
import {
  HEARD_LINES,
  newFinishedLines,
  parseTurn,
  selectionQuoteText,
  selectionSpeaker,
  speakerGroups,
  transcriptCopyText,
  type TranscriptTurn,
} from "./transcript";

export const COPY_FAILED = "Couldn't copy the transcript. Please try again.";

export type MascotPose = "noticing" | "vyring" | "withyou" | "listening";

export function mascotPose(status: ListeningStatus, active: Vyr | null): MascotPose {
  if (status.state === "error") return "noticing";
  if (active && active.status !== "error") {
    if (active.answer !== "" || active.status === "suggested") return "vyring";
    if (isInFlight(active)) return "noticing";
  }
  if (status.state === "idle" || status.state === "paused") return "withyou";
  return "listening";
}

/** The restart dialog's text; while the session is saved to Meetings it says the meeting keeps what it has. */
export function restartText(saving: boolean): string {
  const kept = saving ? " The meeting keeps the lines it has already saved." : "";
  return `The transcript so far is cleared, and Copy transcript, chat and vyrs start from what is said next. Transcription keeps running.${kept}`;
}

/** The "Transcription is on" notice text, or null when no transcribed channel is streaming. */
export function consentNotice(status: ListeningStatus, saving: boolean): string | null {
  const them = status.transcribe.them;
  const you = status.transcribe.you;
  const streaming = them ? status.channels.them.state === "streaming" : you && status.channels.you.state === "streaming";
  if (!streaming) return null;
  const saved = saving ? " It's saved to Meetings." : "";
  const app = status.source.kind === "app" ? status.source.name : null;
  let text: string;
  if (them && you) {
    text = app
      ? `Olvarn is transcribing what ${app} plays and your microphone, and suggests answers with AI.${saved} Let the other people know. Nothing else this PC plays is transcribed.`
      : `Olvarn is transcribing this call and suggests answers with AI.${saved} Let the other people know.`;
  } else if (them) {
    text = app
      ? `Olvarn is transcribing what ${app} plays and suggests answers with AI.${saved} Let the other people know. Your microphone is not transcribed, so only they appear here. Nothing else this PC plays is transcribed.`
      : `Olvarn is transcribing the other side of this call and suggests answers with AI.${saved} Let the other people know. Your microphone is not transcribed, so only they appear here.`;
  } else {
    text = app
      ? `Olvarn is transcribing your microphone only.${saved} Turn on the other side to add ${app} and get answers.`
      : `Olvarn is transcribing your microphone only.${saved} Turn on system audio to add the other side and get answers.`;
  }
  if (you && status.channels.you.state === "streaming" && !status.aec) {
    text += " Echo cancellation is unavailable on this device. A headset avoids duplicate transcripts.";
  }
  return text;
}

export interface TranscriptPanelProps {
  listening: Listening;
  /** The call's cards; each part reads what it shows of them, so a streamed answer renders Insights alone. */
  vyrs: Store<readonly Vyr[]>;
  availability: VyrStatus;
  answerAvailable: boolean;
  saving: boolean;
  tab: "transcript" | "insights";
  onTab: (tab: "transcript" | "insights") => void;
  onHide: () => void;
  onCompose: (text: string, speaker?: QuoteSpeaker) => void;
  onAnswer: (vyrId: string) => void;
  /** The transcription limit notice, or null. */
  limitNotice?: string | null;
  /** Ends the session for Plan and usage; offered while transcription is used up. */
  onOpenPlan?: () => void;
  /** Narrow windows leave the latency out of the listening label. */
  hideLatency?: boolean;
  /** A small overlay: the transcription notice shows its title, and its sentence on request. */
  compact?: boolean;
}

export function TranscriptPanel(props: TranscriptPanelProps) {
  const { listening, tab, onTab } = props;
  const native = isDesktop();
  const status = listening.status;
  const [ranThisPage, setRanThisPage] = useState(false);
  useEffect(() => {
    if (listening.startId > 0) setRanThisPage(true);
  }, [listening.startId]);
  const [dismissedNotices, setDismissedNotices] = useState<string[]>([]);
  const [noticeOpen, setNoticeOpen] = useState(false);
  const sentenceId = useId();
  const noticeKey = `${listening.startId}:${status.transcribe.them ? `call:${sourceKey(status.source)}` : "microphone"}`;
  const consent = consentNotice(status, props.saving);
  const pose = useStoreSelector(props.vyrs, useCallback((list: readonly Vyr[]) => mascotPose(status, activeVyr(list)), [status]));

  const tabs: ("transcript" | "insights")[] = native ? ["transcript", "insights"] : ["transcript"];
  const onTabKey = (e: KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const at = Math.max(0, tabs.indexOf(tab));
    let next: number | null = null;
    if (e.key === "ArrowRight") next = (at + 1) % tabs.length;
    else if (e.key === "ArrowLeft") next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    if (next === null) return;
    e.preventDefault();
    onTab(tabs[next]!);
  };

  return (
    <section className="transcript-panel" aria-label="Transcript">
      <h2 className="visually-hidden">Transcript</h2>
      <header className="transcript-panel__header">
        <div role="tablist" aria-label="Transcript and insights" onKeyDown={onTabKey}>
          <button type="button" role="tab" aria-selected={tab === "transcript"} onClick={() => onTab("transcript")}>
            Transcript
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "insights"}
            disabled={!native}
            data-tooltip={native ? undefined : "Insights are available in the desktop app."}
            onClick={() => onTab("insights")}
          >
            Insights
          </button>
        </div>
        <Mascot pose={pose} className="transcript-panel__mascot" />
        <span className={`transcript-panel__state transcript-panel__state--${status.state}`} data-testid="listening-label">
          {props.hideLatency ? listeningLabel(status, ranThisPage).replace(/ · ~\d+ ms$/, "") : listeningLabel(status, ranThisPage)}
        </span>
        <button type="button" className="icon-button transcript-panel__hide" data-tooltip="Hide transcript" onClick={props.onHide}>
          <IconLabel icon={PanelRightClose} label="Hide transcript" />
        </button>
      </header>
      {consent !== null && !dismissedNotices.includes(noticeKey) && (
        <div className={`notice notice--consent${props.compact && !noticeOpen ? " notice--compact" : ""}`} role="status">
          <div className="notice__text">
            <p className="notice__title">Transcription is on</p>
            <p className="notice__sentence" id={sentenceId}>
              {consent}
            </p>
          </div>
          {props.compact && (
            <button
              type="button"
              className="icon-button notice__more"
              aria-expanded={noticeOpen}
              aria-controls={sentenceId}
              aria-label="What this means"
              data-tooltip={noticeOpen ? "Show the title only" : "Show what this means"}
              onClick={() => setNoticeOpen((o) => !o)}
            >
              {noticeOpen ? <ChevronUp className="icon" size={14} aria-hidden="true" /> : <ChevronDown className="icon" size={14} aria-hidden="true" />}
            </button>
          )}
          <button type="button" className="icon-button notice__close" aria-label="Dismiss notice" onClick={() => setDismissedNotices((d) => [...d, noticeKey])}>
            <X className="icon" size={14} aria-hidden="true" />
          </button>
        </div>
      )}
      {props.limitNotice ? (
        <div className="notice notice--limit" role="status">
          <p className="notice__text">{props.limitNotice}</p>
          {props.limitNotice !== TRANSCRIPTION_BACK && props.onOpenPlan && <PlanButton onOpenPlan={props.onOpenPlan} />}
        </div>
      ) : (
        status.message !== undefined && (
          <p className="notice" role={status.state === "error" ? "alert" : "status"}>
            {status.message}
          </p>
        )
      )}
      {status.warning !== undefined && status.state !== "idle" && status.state !== "paused" && (
        <p className="notice notice--warning">{status.warning}</p>
      )}
      {tab === "transcript" ? <TranscriptLines {...props} /> : <Insights {...props} />}
    </section>
  );
}

/** One line of the transcript; a long call renders again only the lines that changed. */
const TurnLine = memo(function TurnLine({ turn, question }: { turn: TranscriptTurn; question: boolean }) {
  return (
    <p data-turn-id={turn.turnId} className={[turn.isFinal ? "" : "turn--partial", question ? "turn--question" : ""].join(" ").trim()}>
      {turn.text}
    </p>
  );
});

// The transcript lines that asked a card's question, kept as the same set while they are the same.
function sameTurnIds(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}

function TranscriptLines({ listening, vyrs, onCompose, saving, limitNotice }: TranscriptPanelProps) {
  const native = isDesktop();
  const turns = useStore(listening.transcript);
  // Paint timings are taken of the lines as drawn here; lines that came while the view was away
  // have none.
  const { linesRendered, linesUnshown } = listening;
  useLayoutEffect(() => {
    linesUnshown();
    return linesUnshown;
  }, [linesUnshown]);
  useLayoutEffect(() => {
    linesRendered();
  }, [turns, linesRendered]);
  const [query, setQuery] = useState("");
  const [follow, setFollow] = useState(true);
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  const [restartOpen, setRestartOpen] = useState(false);
  const [restartBusy, setRestartBusy] = useState(false);
  const [restartError, setRestartError] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // Lines taller than the column scroll, and the keyboard reaches them to scroll them.
  const linesScroll = useScrollReach(listRef);
  const restartButton = useRef<HTMLButtonElement>(null);
  const [selection, setSelection] = useState<{ text: string; speaker?: QuoteSpeaker; left: number; top: number } | null>(null);
  const readSelection = () => {
    const list = listRef.current;
    const sel = window.getSelection();
    if (!list || !sel || sel.rangeCount === 0 || sel.isCollapsed) return setSelection(null);
    const range = sel.getRangeAt(0);
    if (!list.contains(range.startContainer) || !list.contains(range.endContainer)) return setSelection(null);
    const text = selectionQuoteText(sel.toString());
    if (text === "") return setSelection(null);
    const speakerOf = (node: Node) => (node instanceof Element ? node : node.parentElement)?.closest("[data-speaker]")?.getAttribute("data-speaker") ?? null;
    const box = range.getBoundingClientRect();
    const panel = list.getBoundingClientRect();
    const width = 128;
    const height = 40;
    let top = box.bottom + 8;
    if (top + height > panel.bottom) top = box.top - 8 - height;
    const left = Math.min(Math.max(box.left + box.width / 2 - width / 2, panel.left + 6), panel.right - width - 6);
    setSelection({ text, speaker: selectionSpeaker(speakerOf(range.startContainer), speakerOf(range.endContainer)), left, top: Math.max(top, panel.top + 6) });
  };
  const quoteSelection = () => {
    if (!selection) return;
    onCompose(selection.text, selection.speaker);
    window.getSelection()?.removeAllRanges();
    setSelection(null);
  };
  useEffect(() => {
    if (selection === null) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      const target = e.target as Element | null;
      if (target?.closest("input, textarea")) return;
      if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        quoteSelection();
      } else if (e.key === "Escape") {
        window.getSelection()?.removeAllRanges();
        setSelection(null);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  const questions = useStoreSelector(vyrs, questionTurnIds, sameTurnIds);
  const q = query.trim().toLowerCase();
  const shown = q === "" ? turns : turns.filter((t) => t.text.toLowerCase().includes(q));
  const groups = speakerGroups(shown);
  const transcribed = listening.status.transcribe.them || listening.status.transcribe.you;
  // Under the transcription limit nothing can be turned on; the notice above says why.
  const limited = !!limitNotice && limitNotice !== TRANSCRIPTION_BACK;

  useLayoutEffect(() => {
    if (follow && q === "" && listRef.current) listRef.current.scrollTop = listRef.current.scrollHeight;
  });

  const copy = async () => {
    setCopying(true);
    setCopyError(null);
    try {
      let source: readonly TranscriptTurn[] = turns;
      // The native transcript is the whole call; a practice call's lines are all on the page.
      if (native && !listening.driven) {
        const reply = await invoke("get_transcript");
        source = Array.isArray(reply) ? reply.map(parseTurn).filter((t): t is TranscriptTurn => t !== null) : [];
      }
      const text = transcriptCopyText(source);
      if (text === "") throw new Error(COPY_FAILED);
      await writeClipboard(text);
      setCopied(true);
      window.setTimeout(() => setCopied(false), 1500);
    } catch {
      setCopyError(COPY_FAILED);
    } finally {
      setCopying(false);
    }
  };

  const restart = async () => {
    setRestartBusy(true);
    setRestartError(null);
    try {
      await listening.restart();
      setRestartOpen(false);
      setQuery("");
      setFollow(true);
      setCopied(false);
      setCopyError(null);
    } catch (e) {
      setRestartError(e instanceof Error ? e.message : String(e));
    } finally {
      setRestartBusy(false);
    }
  };

  // The other side's finished lines, read out politely from a log of their own: the lines on
  // view change with every word, and the user's own speech is not read back to them.
  const heardSeen = useRef<ReadonlySet<string> | null>(null);
  const [heard, setHeard] = useState<readonly TranscriptTurn[]>([]);
  useEffect(() => {
    const next = newFinishedLines(heardSeen.current, turns);
    heardSeen.current = next.seen;
    if (next.lines.length > 0) setHeard((h) => [...h, ...next.lines].slice(-HEARD_LINES));
  }, [turns]);

  const source = listening.status.source;
  const empty = limited
    ? "The transcript goes on here once you have transcription time again."
    : transcribed
    ? "Listening. What is said appears here as soon as someone speaks."
    : source.kind === "app"
      ? `Turn on ${source.name} or your microphone to see the transcript here.`
      : "Turn on system audio or your microphone to see the transcript here.";

  return (
    <>
      <div className="transcript-tools">
        <Search className="icon transcript-tools__search-icon" size={14} aria-hidden="true" />
        <input
          type="search"
          aria-label="Search transcript"
          placeholder="Search transcript"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            if (e.target.value.trim() !== "") setFollow(false);
          }}
        />
        <button
          type="button"
          className="icon-button"
          disabled={turns.length === 0 || copying}
          data-tooltip={copied ? "Copied" : "Copy the transcript"}
          onClick={() => void copy()}
        >
          <IconLabel icon={copied ? Check : Copy} label={copied ? "Copied" : "Copy transcript"} />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-pressed={follow}
          data-tooltip={follow ? "Following transcript. Click to pause automatic scrolling." : "Follow transcript and scroll to the latest speech."}
          onClick={() => {
            if (!follow) setQuery("");
            setFollow(!follow);
          }}
        >
          <IconLabel icon={ArrowDownToLine} label="Follow transcript" />
        </button>
        <button
          type="button"
          className="icon-button"
          ref={restartButton}
          disabled={turns.length === 0}
          data-tooltip="Restart the transcript from now"
          onClick={() => setRestartOpen(true)}
        >
          <IconLabel icon={RotateCcw} label="Restart transcript" />
        </button>
      </div>
      {copyError !== null && <p className="notice notice--error">{copyError}</p>}
      <div className="visually-hidden" role="log" aria-label="New lines from the call" data-testid="transcript-news">
        {heard.map((t) => (
          <p key={t.turnId}>{`Them: ${t.text}`}</p>
        ))}
      </div>
      <div
        className="transcript-lines"
        ref={listRef}
        {...(linesScroll ? { tabIndex: 0, role: "region", "aria-label": "Transcript lines" } : {})}
        data-testid="transcript-lines"
        onPointerDown={() => setSelection(null)}
        onPointerUp={readSelection}
        onScroll={readSelection}
      >
        {turns.length === 0 ? (
          <p className="transcript-empty">{empty}</p>
        ) : groups.length === 0 ? (
          <p className="transcript-empty">No lines match your search.</p>
        ) : (
          groups.map((g) => (
            <div key={g.key} className={`speaker-group speaker-group--${g.speaker}`} data-speaker={g.speaker}>
              <h3 className="speaker-group__label">{g.label}</h3>
              {g.turns.map((t) => (
                <TurnLine key={t.turnId} turn={t} question={questions.has(t.turnId)} />
              ))}
            </div>
          ))
        )}
      </div>
      {selection !== null && (
        <div
          className="selection-toolbar"
          role="toolbar"
          aria-label="Transcript selection"
          style={{ position: "fixed", left: selection.left, top: selection.top }}
        >
          <button type="button" data-tooltip="Add the selection to your message (Enter)" onMouseDown={(e) => e.preventDefault()} onClick={quoteSelection}>
            <IconLabel icon={Quote} label="Compose" />
          </button>
        </div>
      )}
      {restartOpen && (
        <Modal
          title="Restart transcript?"
          className="restart-dialog"
          onClose={() => setRestartOpen(false)}
          dismissable={!restartBusy}
          returnFocus={restartButton}
          actions={
            <>
              <button type="button" onClick={() => setRestartOpen(false)} disabled={restartBusy}>
                Cancel
              </button>
              <button type="button" className="button--danger-solid" onClick={() => void restart()} disabled={restartBusy}>
                {restartBusy ? "Restarting…" : "Restart"}
              </button>
            </>
          }
        >
          <p>{restartText(saving)}</p>
          {restartError !== null && <p role="alert">{restartError}</p>}
        </Modal>
      )}
    </>
  );
}
