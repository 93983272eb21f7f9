// The meeting page ("/meetings/:id"): one meeting's notes, transcript and chats, with rename,
// regenerate, speaker naming and delete.

import { Check, Copy } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { ApiError, errorMessage } from "../lib/api";
import { useAuth } from "../lib/auth";
import { dateText, timeText } from "../lib/dates";
import { isUuidV4 } from "../lib/validators";
import { MarkdownView } from "../components/MarkdownView";
import { Breadcrumb, ConfirmDialog, Dialog, FailedState, Menu, MissingState, StatusLine, useSubmit } from "../components/PageParts";
import {
  MAX_INSTRUCTIONS,
  MAX_REWRITES,
  MAX_TITLE,
  NOTES_FAILURE_SENTENCES,
  agentName,
  appendTemplate,
  canRegenerate,
  chatEntries,
  clockText,
  deleteMeeting,
  durationText,
  getMeeting,
  groupActionItems,
  instructionsProblem,
  meetingDuration,
  meetingTitle,
  notesText,
  notesWriting,
  regenerateNotes,
  renameMeeting,
  speakerLabels,
  titleProblem,
  transcriptRuns,
  transcriptText,
  updateMeeting,
  whoWasThereTemplate,
  type MeetingDetail,
  type MeetingSummary,
  type SpeakerLabels,
} from "./meetingModel";
import { NameSpeakersDialog } from "./NameSpeakersDialog";
import { sameGroups, type SpeakerChanges } from "./speakers";
import { QUIET_REFRESH_MS } from "./MeetingsPage";
import "./meetings.css";

type PageState = { state: "loading" } | { state: "missing" } | { state: "failed"; message: string } | { state: "ready"; meeting: MeetingDetail };
type Open = null | "rename" | "instructions" | "delete" | { naming: string | null };

const COPIED_MS = 1500;
const isMissing = (error: unknown) => error instanceof ApiError && error.status === 404;

export function MeetingRoute() {
  const { id = "" } = useParams();
  return <MeetingPage key={id} id={id} />;
}

async function copy(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function MeetingPage({ id }: { id: string }) {
  const navigate = useNavigate();
  const [page, setPage] = useState<PageState>(() => (isUuidV4(id) ? { state: "loading" } : { state: "missing" }));
  const [status, setStatus] = useState<string | null>(null);
  const [open, setOpen] = useState<Open>(null);
  const [regenerating, setRegenerating] = useState(false);
  const [view, setView] = useState<"transcript" | "chat">("transcript");
  const [speakerFilter, setSpeakerFilter] = useState<string | null>(null);
  const [focusTurn, setFocusTurn] = useState<string | null>(null);
  const [notesCopied, setNotesCopied] = useState(false);
  const changes = useRef(0);
  const deferredRewrite = useRef(false);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const load = useCallback(
    (quiet: boolean) => {
      if (!isUuidV4(id)) return;
      const ticket = changes.current;
      if (!quiet) setPage({ state: "loading" });
      getMeeting(id).then(
        (meeting) => mounted.current && ticket === changes.current && setPage({ state: "ready", meeting }),
        (error: unknown) => {
          if (!mounted.current || ticket !== changes.current) return;
          if (isMissing(error)) setPage({ state: "missing" });
          else if (quiet) setPage((p) => ({ ...p }));
          else setPage({ state: "failed", message: errorMessage(error) });
        },
      );
    },
    [id],
  );
  useEffect(() => load(false), [load]);

  const meeting = page.state === "ready" ? page.meeting : null;
  const writing = meeting ? notesWriting({ status: meeting.status, notesStatus: meeting.notes.status }) : false;

  useEffect(() => {
    if (!writing) return;
    const timer = window.setTimeout(() => load(true), QUIET_REFRESH_MS);
    return () => window.clearTimeout(timer);
  }, [writing, page, load]);

  /** A local change: raises the counter so older replies are dropped, shows it, then fetches quietly. */
  const change = (fn: (m: MeetingDetail) => MeetingDetail) => {
    changes.current++;
    setPage((p) => (p.state === "ready" ? { state: "ready", meeting: fn(p.meeting) } : p));
  };
  const refreshAfterChange = () => load(true);
  const applySummary = (s: MeetingSummary) => change((m) => ({ ...m, ...s }));

  const regenerate = async (instructions: string | null): Promise<string | null> => {
    setRegenerating(true);
    try {
      await regenerateNotes(id, instructions);
      change((m) => ({ ...m, notesStatus: "queued", notes: { ...m.notes, status: "queued", failure: null, instructions: instructions?.trim() || null } }));
      refreshAfterChange();
      return null;
    } catch (error) {
      if (isMissing(error)) setPage({ state: "missing" });
      return errorMessage(error);
    } finally {
      if (mounted.current) setRegenerating(false);
    }
  };

  const regenerateFromMenu = async (instructions: string | null) => {
    const failure = await regenerate(instructions);
    setStatus(failure ?? (instructions ? "Olvarn is writing the notes again with your instructions." : "Olvarn is writing the notes again."));
  };

  // Names saved while the notes were still being written: rewrite once a refresh shows them done.
  useEffect(() => {
    if (!meeting || writing || !deferredRewrite.current) return;
    deferredRewrite.current = false;
    if (!canRegenerate(meeting)) return;
    void regenerate(meeting.notes.instructions);
    // Runs when the writing state changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [writing, meeting]);

  const saveSpeakers = async (next: SpeakerChanges): Promise<string | null> => {
    if (!meeting) return null;
    const body: Record<string, unknown> = { speakerNames: next.names };
    if (!sameGroups(next.groups, meeting.speakerGroups)) body.speakerGroups = next.groups;
    try {
      const summary = await updateMeeting(id, body);
      change((m) => ({ ...m, ...summary, speakerNames: next.names, speakerGroups: next.groups }));
    } catch (error) {
      if (isMissing(error)) setPage({ state: "missing" });
      return errorMessage(error);
    }
    setOpen(null);
    setSpeakerFilter(null);
    const ended = meeting.status === "ended" && meeting.turns.length > 0;
    if (!ended) setStatus("Names saved.");
    else if (meeting.notesRewrites >= MAX_REWRITES) setStatus("Names saved. These notes have been written again 5 times, so they stay as they are.");
    else if (writing) {
      deferredRewrite.current = true;
      setStatus("Names saved. The notes are rewritten with them once they're done.");
      refreshAfterChange();
    } else {
      setStatus("Names saved. Olvarn is rewriting the notes with them.");
      const failure = await regenerate(meeting.notes.instructions);
      if (failure === null) return null;
      if (failure === "Olvarn is writing this meeting's notes already.") {
        deferredRewrite.current = true;
        setStatus("Names saved. The notes are rewritten with them once they're done.");
        refreshAfterChange();
      } else setStatus(`Names saved. ${failure}`);
    }
    return null;
  };

  const labels = useMemo(() => (meeting ? speakerLabels(meeting.turns, meeting.speakerGroups, meeting.speakerNames) : null), [meeting]);
  const title = meeting ? meetingTitle(meeting) : page.state === "missing" ? "Not found" : "Meeting";

  if (page.state === "missing") {
    return (
      <main className="page meeting-page">
        <Breadcrumb to="/meetings" section="Meetings" current="Not found" />
        <MissingState title="That meeting no longer exists." text="It may have been deleted. Your other meetings are on the Meetings page." back="Back to meetings" to="/meetings" />
      </main>
    );
  }
  if (page.state !== "ready" || !meeting || !labels) {
    return (
      <main className="page meeting-page">
        <Breadcrumb to="/meetings" section="Meetings" current={title} />
        {page.state === "failed" ? <FailedState message={page.message} onRetry={() => load(false)} /> : <div className="placeholder-rows" aria-busy="true"><div className="placeholder-row" /></div>}
      </main>
    );
  }

  const allowed = canRegenerate(meeting) && !regenerating;
  const limit = meeting.notesRewrites >= MAX_REWRITES;
  const regenerateLabel = limit ? "Regenerate notes (limit reached)" : "Regenerate notes";
  const start = new Date(meeting.startedAt);
  const live = meeting.status === "live";
  const copyNotes = async () => {
    if (await copy(notesText(title, meeting.notes))) {
      setNotesCopied(true);
      setStatus("Notes copied.");
      window.setTimeout(() => mounted.current && setNotesCopied(false), COPIED_MS);
    } else setStatus("Couldn't copy the notes. Select them and copy instead.");
  };
  const regenerateItems = [
    { label: regenerateLabel, disabled: !allowed, onSelect: () => void regenerateFromMenu(null) },
    { label: "Regenerate with instructions…", disabled: !allowed, onSelect: () => setOpen("instructions") },
  ];

  return (
    <main className="page meeting-page">
      <Breadcrumb to="/meetings" section="Meetings" current={title} />
      <header className="page__header meeting-header">
        <h1><button type="button" className="title-button" onClick={() => setOpen("rename")}>{title}</button></h1>
        <p className="meeting-header__facts">
          {dateText(start)} · {timeText(start)} ·{" "}
          {durationText(meetingDuration(meeting)) + (live ? " so far" : "")} · Agent{" "}
          {meeting.agentExists && meeting.agentId ? <Link to={`/agents/${meeting.agentId}`}>{agentName(meeting)}</Link> : agentName(meeting)}
        </p>
        <Menu
          label="Meeting options"
          items={[
            { label: "Rename", onSelect: () => setOpen("rename") },
            { label: "Copy notes", disabled: !meeting.notes.overview, onSelect: () => void copyNotes() },
            ...regenerateItems,
            { label: "Delete meeting", danger: true, onSelect: () => setOpen("delete") },
          ]}
        />
      </header>
      <StatusLine text={status} />

      <NotesCard meeting={meeting} copied={notesCopied} onCopy={() => void copyNotes()} onRefresh={() => load(true)} allowed={allowed} onRetry={() => void regenerateFromMenu(meeting.notes.instructions)} onEditInstructions={() => setOpen("instructions")} />

      <MeetingViews view={view} onView={setView} />
      {view === "transcript" ? (
        <TranscriptView
          meeting={meeting}
          labels={labels}
          speaker={speakerFilter}
          focusTurn={focusTurn}
          onClearSpeaker={() => setSpeakerFilter(null)}
          onName={(key) => setOpen({ naming: key })}
          onStatus={setStatus}
        />
      ) : (
        <ChatView meeting={meeting} />
      )}

      {open === "rename" && (
        <RenameDialog
          initial={meeting.title ?? title}
          onClose={() => setOpen(null)}
          onSave={async (text) => {
            try {
              applySummary(await renameMeeting(id, text));
              refreshAfterChange();
              setOpen(null);
              setStatus("Title saved.");
              return null;
            } catch (error) {
              if (isMissing(error)) setPage({ state: "missing" });
              return errorMessage(error);
            }
          }}
        />
      )}
      {open === "instructions" && (
        <InstructionsDialog
          meeting={meeting}
          labels={labels}
          onClose={() => setOpen(null)}
          onSubmit={async (text) => {
            if (regenerating || writing) return "Olvarn is writing this meeting's notes already.";
            const failure = await regenerate(text);
            if (failure === null) {
              setOpen(null);
              setStatus("Olvarn is writing the notes again with your instructions.");
            }
            return failure;
          }}
        />
      )}
      {open === "delete" && (
        <ConfirmDialog
          title="Delete this meeting?"
          body={`“${title}”, its transcript, questions from the call, chats and notes will be removed. This can't be undone.`}
          action="Delete"
          busyAction="Deleting…"
          onClose={() => setOpen(null)}
          onConfirm={async () => {
            try {
              await deleteMeeting(id);
            } catch (error) {
              if (!isMissing(error)) return errorMessage(error);
            }
            navigate("/meetings", { state: { notice: `${title} was deleted.` } });
            return null;
          }}
        />
      )}
      {open !== null && typeof open === "object" && (
        <NameSpeakersDialog
          turns={meeting.turns}
          names={meeting.speakerNames}
          groups={meeting.speakerGroups}
          similarity={meeting.speakerSimilarity}
          focusKey={open.naming}
          onSubmit={saveSpeakers}
          onShow={(key) => {
            setOpen(null);
            setView("transcript");
            setSpeakerFilter(key);
            setFocusTurn(meeting.turns.find((t) => labels.keyOf(t) === key)?.turnId ?? null);
          }}
          onClose={() => setOpen(null)}
        />
      )}
    </main>
  );
}

function NotesCard(props: { meeting: MeetingDetail; copied: boolean; allowed: boolean; onCopy: () => void; onRefresh: () => void; onRetry: () => void; onEditInstructions: () => void }) {
  const { meeting } = props;
  const notes = meeting.notes;
  const writing = notesWriting({ status: meeting.status, notesStatus: notes.status });
  return (
    <section className="card notes-card" aria-labelledby="notes-heading">
      <div className="notes-card__head">
        <h2 id="notes-heading">Notes</h2>
        <button type="button" className="icon-button" aria-label="Copy notes" title={props.copied ? "Copied" : "Copy notes"} disabled={!notes.overview} onClick={props.onCopy}>
          {props.copied ? <Check size={16} aria-hidden="true" focusable="false" /> : <Copy size={16} aria-hidden="true" focusable="false" />}
        </button>
      </div>
      {meeting.status === "live" && (
        <p>
          This meeting is still in progress. Its notes are written when it ends. <button type="button" onClick={props.onRefresh}>Refresh</button>
        </p>
      )}
      {writing && (
        <>
          <p>{notes.instructions ? "Olvarn is writing the notes with your instructions…" : "Olvarn is writing the notes…"}</p>
          {!notes.overview && <div className="placeholder-rows" aria-label="Writing the notes…"><div className="placeholder-row" /><div className="placeholder-row" /></div>}
        </>
      )}
      {meeting.status === "ended" && notes.status === "failed" && (
        <p role="alert">
          {NOTES_FAILURE_SENTENCES[notes.failure ?? "failed"]} <button type="button" disabled={!props.allowed} onClick={props.onRetry}>Try again</button>
        </p>
      )}
      {notes.status === "empty" && <p>No transcript was saved, so there are no notes. The session's chats are in AI chat.</p>}
      {notes.status === "ready" && notes.instructions && (
        <p className="notes-card__instructions">
          <span title={notes.instructions}>Written with your instructions.</span>
          {props.allowed && <button type="button" onClick={props.onEditInstructions}>Edit instructions</button>}
        </p>
      )}
      {notes.overview && (
        <div className="notes">
          <h3>Overview</h3>
          <p>{notes.overview}</p>
          {notes.topics.length > 0 && (
            <>
              <h3>Topics</h3>
              <ul>
                {notes.topics.map((t, i) => (
                  <li key={i}>
                    <strong>{t.title}</strong>
                    {t.startMs !== null && <span className="notes__time"> {clockText(t.startMs)}</span>}
                    {t.points.length > 0 && <ul>{t.points.map((p, j) => <li key={j}>{p}</li>)}</ul>}
                  </li>
                ))}
              </ul>
            </>
          )}
          <h3>Action items</h3>
          {notes.actionItems.length === 0 ? (
            <p>No one committed to anything in this meeting.</p>
          ) : (
            groupActionItems(notes.actionItems).map((g) => (
              <div key={g.owner} className="action-group">
                <h4>{g.owner}</h4>
                <ul>{g.items.map((i, j) => <li key={j}>{i.task + (i.due.trim() ? ` · ${i.due.trim()}` : "")}</li>)}</ul>
              </div>
            ))
          )}
          {notes.truncated && <p className="notes__truncated">These notes cover the start of this meeting. It was too long to read whole.</p>}
        </div>
      )}
    </section>
  );
}

function MeetingViews({ view, onView }: { view: "transcript" | "chat"; onView: (v: "transcript" | "chat") => void }) {
  const tabs = [
    ["transcript", "Transcript"],
    ["chat", "AI chat"],
  ] as const;
  const keys = (e: KeyboardEvent) => {
    const i = tabs.findIndex(([v]) => v === view);
    let next = -1;
    if (e.key === "ArrowLeft") next = (i + tabs.length - 1) % tabs.length;
    else if (e.key === "ArrowRight") next = (i + 1) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    onView(tabs[next]![0]);
    (e.currentTarget.querySelectorAll('[role="tab"]')[next] as HTMLElement | undefined)?.focus();
  };
  return (
    <div role="tablist" aria-label="Meeting views" className="tabs" onKeyDown={keys}>
      {tabs.map(([v, label]) => (
        <button key={v} type="button" role="tab" aria-selected={view === v} tabIndex={view === v ? 0 : -1} onClick={() => onView(v)}>
          {label}
        </button>
      ))}
    </div>
  );
}

function TranscriptView(props: { meeting: MeetingDetail; labels: SpeakerLabels; speaker: string | null; focusTurn: string | null; onClearSpeaker: () => void; onName: (key: string) => void; onStatus: (t: string) => void }) {
  const { meeting, labels, speaker } = props;
  const [search, setSearch] = useState("");
  const [copied, setCopied] = useState(false);
  const runs = useMemo(() => transcriptRuns(meeting.turns, labels, search, speaker), [meeting.turns, labels, search, speaker]);
  useEffect(() => {
    if (!props.focusTurn) return;
    document.querySelector(`[data-turn="${CSS.escape(props.focusTurn)}"]`)?.scrollIntoView?.({ block: "center" });
  }, [props.focusTurn]);
  if (meeting.turns.length === 0) return <p className="transcript-empty">No transcript was saved for this meeting.</p>;
  return (
    <section className="meeting-transcript" role="tabpanel" aria-label="Transcript">
      <div className="meeting-transcript__tools">
        <input type="search" aria-label="Search transcript" placeholder="Search transcript" value={search} onChange={(e) => setSearch(e.target.value)} />
        <button
          type="button"
          onClick={async () => {
            if (await copy(transcriptText(meeting.turns, labels))) {
              setCopied(true);
              props.onStatus("Transcript copied.");
              window.setTimeout(() => setCopied(false), COPIED_MS);
            }
          }}
        >
          {copied ? "Copied" : "Copy transcript"}
        </button>
      </div>
      {speaker !== null && (
        <p className="speaker-filter">
          {`Showing ${labels.label[speaker] ?? "Them"} only ·`} <button type="button" onClick={props.onClearSpeaker}>Show everyone</button>
        </p>
      )}
      {runs.length === 0 && <p>No lines match your search.</p>}
      {runs.map((run, i) => (
        <div key={`${run.key}-${i}`} className="transcript-run" data-speaker={run.key}>
          <button type="button" className="transcript-run__speaker" title="Name speaker" aria-label={`Name ${run.label}`} onClick={() => props.onName(run.key)}>
            {run.label}
          </button>
          {run.turns.map((t) => (
            <p key={t.turnId} data-turn={t.turnId} className={t.turnId === props.focusTurn ? "turn turn--focused" : "turn"}>
              <span className="turn__time">{clockText(t.startMs)}</span> {t.text}
            </p>
          ))}
        </div>
      ))}
    </section>
  );
}

function ChatView({ meeting }: { meeting: MeetingDetail }) {
  const entries = useMemo(() => chatEntries(meeting), [meeting]);
  const turnText = new Map(meeting.turns.map((t) => [t.turnId, t.text]));
  if (entries.length === 0) return <p role="tabpanel">No questions were asked in this session.</p>;
  return (
    <section role="tabpanel" aria-label="AI chat" className="meeting-chat">
      {entries.map((entry) => {
        if (entry.kind === "vyr") {
          const v = entry.vyr;
          const triggers = v.triggerTurnIds.map((t) => turnText.get(t)).filter((t): t is string => !!t).join(" ");
          return (
            <article key={entry.key} className="meeting-chat__vyr">
              <h3>Question from the call</h3>
              <p>{v.question?.trim() || triggers || "A question from the call"}</p>
              <MarkdownView text={v.answer} />
            </article>
          );
        }
        const m = entry.message;
        const shots = m.screenshotCount > 0 ? `Sent with ${m.screenshotCount === 1 ? "1 screenshot" : `${m.screenshotCount} screenshots`}.` : null;
        return (
          <article key={entry.key} className="meeting-chat__exchange">
            {entry.newConversation && <p className="divider">New conversation</p>}
            {m.quotes.map((q, i) => (
              <blockquote key={i}>{(q.speaker ? `${q.speaker === "you" ? "You" : "Them"}: ` : "") + q.text}</blockquote>
            ))}
            <p className="meeting-chat__question">{m.question}</p>
            {shots && <p className="meeting-chat__shots">{shots}</p>}
            <time dateTime={m.askedAt}>{timeText(new Date(m.askedAt))}</time>
            <h4>{agentName(meeting)}</h4>
            <MarkdownView text={m.answer} />
            {m.status === "stopped" && <p className="chip">Stopped</p>}
          </article>
        );
      })}
    </section>
  );
}

function RenameDialog({ initial, onClose, onSave }: { initial: string; onClose: () => void; onSave: (title: string) => Promise<string | null> }) {
  const [text, setText] = useState(initial);
  const { busy, error, setError, run } = useSubmit();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const problem = titleProblem(text);
    if (problem) return setError(problem);
    void run(() => onSave(text));
  };
  return (
    <Dialog title="Rename meeting" onClose={onClose} busy={busy}>
      <form onSubmit={submit}>
        <label className="field">
          Title
          <input name="title" value={text} maxLength={MAX_TITLE + 20} placeholder="Renewal call with the design team" disabled={busy} aria-invalid={error !== null} onChange={(e) => setText(e.target.value)} autoFocus />
        </label>
        {error && <p role="alert" className="field__error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? "Saving…" : "Save title"}</button>
        </div>
      </form>
    </Dialog>
  );
}

function InstructionsDialog({ meeting, labels, onClose, onSubmit }: { meeting: MeetingDetail; labels: SpeakerLabels; onClose: () => void; onSubmit: (text: string) => Promise<string | null> }) {
  const { session } = useAuth();
  const [text, setText] = useState(meeting.notes.instructions ?? "");
  const { busy, error, setError, run } = useSubmit();
  const area = useRef<HTMLTextAreaElement>(null);
  const left = MAX_REWRITES - meeting.notesRewrites;
  const userName = session?.user.name?.trim() || session?.user.firstName?.trim() || "";
  const templates: [string, string][] = [
    ["In English", "Write the notes in English."],
    ["More detailed", "Make the notes more detailed: the reasoning behind each decision, the numbers mentioned and any open questions."],
    ["Shorter", "Keep the notes short: only the key points, decisions and action items."],
    ["About me", `I'm ${userName}. Write the action items that are mine as mine.`],
    ["Who was there", whoWasThereTemplate(labels.keys.filter((k) => meeting.speakerNames[k]).map((k) => labels.label[k]!))],
    ["Technical focus", "Focus on the technical decisions and the trade-offs discussed."],
    ["Decisions first", "Start with the decisions made, then who owns each action item and by when."],
    ["Follow-up email", "Write the overview so it can be sent as a follow-up email to the people in the meeting."],
  ];
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const problem = instructionsProblem(text);
    if (problem) return setError(problem);
    void run(() => onSubmit(text));
  };
  return (
    <Dialog title="Regenerate notes with instructions" onClose={onClose} busy={busy}>
      <form onSubmit={submit}>
        <p>
          {"Tell Olvarn what to focus on, how much detail to give, or which language to write in. The notes keep their overview, topics and action items. "}
          {left === 1 ? "This is the last rewrite left for this meeting." : `This uses 1 of the ${left} rewrites left for this meeting.`}
        </p>
        <label className="field">
          Instructions
          <textarea ref={area} value={text} rows={6} disabled={busy} placeholder="Focus on the technical decisions, and write the notes in Spanish." onChange={(e) => setText(e.target.value)} />
        </label>
        <p className={text.length > MAX_INSTRUCTIONS ? "counter counter--over" : "counter"}>{`${text.length} / ${MAX_INSTRUCTIONS}`}</p>
        <div className="templates">
          {templates.map(([label, template]) => (
            <button
              key={label}
              type="button"
              disabled={busy}
              onClick={() => {
                const next = appendTemplate(text, template);
                setText(next);
                requestAnimationFrame(() => {
                  area.current?.focus();
                  area.current?.setSelectionRange(next.length, next.length);
                });
              }}
            >
              {label}
            </button>
          ))}
        </div>
        {error && <p role="alert" className="field__error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? "Starting…" : "Regenerate notes"}</button>
        </div>
      </form>
    </Dialog>
  );
}

export default MeetingRoute;
