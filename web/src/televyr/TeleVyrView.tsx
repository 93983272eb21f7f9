// The TeleVyr view: a teleprompter stage fed from the user's script, the assistant's answers or
// a note written during the call, beside a resizable side panel of scripts and notes.

import { ListChecks, MessageSquareText, NotebookPen, ScrollText } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { IconLabel } from "../components/IconLabel";
import { useLibraryBackend } from "../library/backend";
import { useLeaveCheck } from "../library/dialogs";
import { findDocument } from "../library/documentStore";
import { NoteEditor } from "../library/editors";
import { ColumnSplitter, type WidthRange } from "../overlay/ColumnSplitter";
import { allFiles, ancestorsOf, displayPath, isInside, replacePrefix, type LibraryKind } from "../library/names";
import { useLibraryDocument, useLibraryListing } from "../library/stores";
import { answerSummary, type AnswerItem } from "./answers";
import { readMemory, writeMemory, type Source } from "./memory";
import { mergePrefs, readPrefs, type ReadingPrefs } from "./prefs";
import { AnswerStage, ScriptStage } from "./stages";
import { TeleVyrFiles } from "./TeleVyrFiles";
import type { SpokenContext } from "./TeleprompterStage";
import "./televyr.css";

export interface SourceSignal {
  count: number;
  to: "toggle" | "keep";
}

export interface TeleVyrViewProps {
  active: boolean;
  inactiveClass?: string;
  initialScript?: string | null;
  playSignal: number;
  sourceSignal?: SourceSignal;
  /** Inside a signed-in session: the answers source is offered. */
  answers: boolean;
  answerItems?: readonly AnswerItem[];
  voiceFollow: boolean;
  spoken?: SpokenContext | null;
  onSourceChange?: (source: Source) => void;
  /** The keys of the source shortcut, for the tooltips. */
  sourceKeys?: string;
}

/** The side panel's width in percent of the view. */
export const SIDE_RANGE: WidthRange = { min: 20, max: 60, initial: 34 };

const DESKTOP_FILES = "Your notes and scripts are files on your computer, so they open in the app.";

export function TeleVyrView(props: TeleVyrViewProps) {
  const { active, inactiveClass, initialScript = null, playSignal, sourceSignal, answers, answerItems = [], voiceFollow, spoken = null, onSourceChange, sourceKeys } = props;
  const backend = useLibraryBackend();
  const remember = backend.remember;
  const desktop = backend.available();
  const [memory] = useState(() => readMemory(remember));
  const [script, setScript] = useState<string | null>(initialScript ?? memory.script);
  const [note, setNote] = useState<string | null>(memory.note);
  const [side, setSide] = useState<"scripts" | "notes">(memory.side);
  const [expanded, setExpanded] = useState(() => ({
    notes: new Set([...memory.expanded.notes, ...(memory.note ? ancestorsOf(memory.note) : [])]),
    scripts: new Set([...memory.expanded.scripts, ...(script ? ancestorsOf(script) : [])]),
  }));
  const [source, setSourceState] = useState<Source>(() => {
    if (memory.source === "notes" && !initialScript) return "notes";
    if (answers) return script === null ? "answers" : initialScript ? "script" : memory.source ?? "script";
    return "script";
  });
  const [newScript, setNewScript] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<ReadingPrefs>(() => readPrefs());
  const [width, setWidth] = useState(SIDE_RANGE.initial);
  const onPrefs = (change: Partial<ReadingPrefs>) => setPrefs((p) => mergePrefs(change, remember, p));
  // Opening another note or script asks first when the open one's text is unsaved.
  const noteLeave = useLeaveCheck("notes");
  const scriptLeave = useLeaveCheck("scripts");
  const openNote = (path: string, then?: () => void) =>
    noteLeave.leave(path === note ? null : note, () => {
      setNote(path);
      then?.();
    });
  const openScript = (path: string, then?: () => void) =>
    scriptLeave.leave(path === script ? null : script, () => {
      setScript(path);
      then?.();
    });

  // Keeping the memory.
  useEffect(() => {
    if (answers || source !== "answers") writeMemory(remember, { source });
    onSourceChange?.(source);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source]);
  useEffect(() => writeMemory(remember, { side }), [remember, side]);
  useEffect(() => writeMemory(remember, { note }), [remember, note]);
  useEffect(
    () => writeMemory(remember, { expanded: { notes: [...expanded.notes], scripts: [...expanded.scripts] } }),
    [remember, expanded],
  );
  useEffect(() => {
    const current = readMemory(remember);
    if (!remember || current.script !== script) writeMemory(remember, { script, position: 0 });
  }, [remember, script]);

  // Source switching by the signal: flip between script and answers unless asked to keep.
  const seenSignal = useRef(sourceSignal?.count ?? 0);
  useEffect(() => {
    if (!sourceSignal || sourceSignal.count === seenSignal.current) return;
    seenSignal.current = sourceSignal.count;
    if (!answers || sourceSignal.to === "keep") return;
    setSourceState((s) => (s === "script" ? "answers" : "script"));
  }, [sourceSignal, answers]);

  // Answers: pinned answer, newest otherwise, and the new-answer dot.
  const [pinned, setPinned] = useState<string | null>(null);
  const shown = (pinned !== null ? answerItems.find((a) => a.id === pinned) : undefined) ?? answerItems[0] ?? null;
  useEffect(() => {
    if (pinned !== null && !answerItems.some((a) => a.id === pinned)) setPinned(null);
  }, [answerItems, pinned]);
  const known = useRef<Set<string> | null>(null);
  const [dot, setDot] = useState(false);
  const viewingAnswers = active && source === "answers";
  useEffect(() => {
    const withText = answerItems.filter((a) => a.text.trim() !== "").map((a) => a.id);
    if (known.current === null) {
      known.current = new Set(withText);
      return;
    }
    const fresh = withText.filter((id) => !known.current?.has(id));
    for (const id of fresh) known.current.add(id);
    if (fresh.length > 0 && !viewingAnswers) setDot(true);
  }, [answerItems, viewingAnswers]);
  useEffect(() => {
    if (viewingAnswers) setDot(false);
  }, [viewingAnswers]);
  const summary = useMemo(() => (shown && !shown.streaming ? answerSummary(shown.text) : null), [shown]);

  const expand = (kind: LibraryKind, paths: string[]) =>
    setExpanded((e) => ({ ...e, [kind]: new Set([...e[kind], ...paths]) }));
  const toggle = (kind: LibraryKind, path: string) =>
    setExpanded((e) => {
      const next = new Set(e[kind]);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return { ...e, [kind]: next };
    });
  const moved = (kind: LibraryKind, from: string, to: string) => {
    if (kind === "scripts" && script !== null) {
      const next = replacePrefix(script, from, to);
      if (next !== script) {
        const old = readMemory(remember);
        setScript(next);
        if (old.script === script) writeMemory(remember, { script: next, position: old.position });
      }
    }
    if (kind === "notes" && note !== null) setNote(replacePrefix(note, from, to));
    setExpanded((e) => ({ ...e, [kind]: new Set([...e[kind]].map((p) => replacePrefix(p, from, to))) }));
  };
  const removed = (kind: LibraryKind, path: string) => {
    // The user chose to delete it, so unsaved text of the open file inside goes with it.
    const open = kind === "scripts" ? script : note;
    if (open !== null && isInside(open, path)) void findDocument(backend, kind, open)?.discard();
    if (kind === "scripts" && script !== null && isInside(script, path)) setScript(null);
    if (kind === "notes" && note !== null && isInside(note, path)) setNote(null);
    setExpanded((e) => ({ ...e, [kind]: new Set([...e[kind]].filter((p) => !isInside(p, path))) }));
  };

  const voice = { offered: voiceFollow && desktop, spoken };
  const shortcutNote = sourceKeys ? ` (${sourceKeys})` : "";

  const sourceButtons = (
    <div role="group" aria-label="Teleprompter source" className="televyr__sources segmented">
      <button
        type="button"
        aria-pressed={source === "script"}
        data-tooltip={answers ? `Read your own script in the teleprompter${shortcutNote}.` : "Read your own script in the teleprompter."}
        onClick={() => setSourceState("script")}
      >
        <ScrollText className="icon" size={14} aria-hidden="true" focusable="false" />
        Script
      </button>
      {answers && (
        <button
          type="button"
          aria-pressed={source === "answers"}
          data-tooltip={`Read Olvarn's answers here as they arrive${shortcutNote}. The newest one shows unless you pick another.`}
          onClick={() => setSourceState("answers")}
        >
          <MessageSquareText className="icon" size={14} aria-hidden="true" focusable="false" />
          Answers
          {dot && (
            <span className="televyr__dot">
              <span className="visually-hidden">A new answer is waiting.</span>
            </span>
          )}
        </button>
      )}
    </div>
  );

  if (!desktop) {
    return (
      <section className={`televyr${active ? "" : ` ${inactiveClass ?? "televyr--inactive"}`}`} aria-label="TeleVyr">
        <div className="televyr__main">
          {answers ? (
            <AnswerStage answer={shown} active={active} playSignal={playSignal} prefs={prefs} onPrefs={onPrefs} />
          ) : (
            <div className="televyr-empty" data-keep-clear>
              <p className="empty-state__title">TeleVyr needs the Olvarn desktop app.</p>
              <p>{DESKTOP_FILES}</p>
            </div>
          )}
        </div>
      </section>
    );
  }

  const answerControls = (
    <>
      <select
        aria-label="Choose an answer"
        data-tooltip="Newest answer follows each new one. Pick an earlier answer to keep it here."
        value={pinned ?? ""}
        onChange={(e) => setPinned(e.target.value === "" ? null : e.target.value)}
      >
        <option value="">Newest answer</option>
        {answerItems.map((a) => <option key={a.id} value={a.id}>{a.label}</option>)}
      </select>
      {summary && (
        <button
          type="button"
          className="tool-button teleprompter-bar__toggle"
          aria-pressed={prefs.split}
          data-tooltip={prefs.split ? "Hide the summary and read the full answer only." : "Show the answer's main points beside the full answer."}
          onClick={() => onPrefs({ split: !prefs.split })}
        >
          <IconLabel icon={ListChecks} label="Summary" />
        </button>
      )}
    </>
  );

  const tabs: ["scripts" | "notes", string, string][] = [
    ["scripts", "Scripts", "Your scripts. Pick one to read it in the teleprompter."],
    ["notes", "Notes", "Your manual notes. Open one to write in it during the call."],
  ];
  const tabKeys = (e: KeyboardEvent) => {
    const order = tabs.map((t) => t[0]);
    const at = order.indexOf(side);
    const next = e.key === "ArrowRight" ? at + 1 : e.key === "ArrowLeft" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? order.length - 1 : null;
    if (next === null) return;
    e.preventDefault();
    setSide(order[(next + order.length) % order.length] as "scripts" | "notes");
  };

  return (
    <section className={`televyr${active ? "" : ` ${inactiveClass ?? "televyr--inactive"}`}`} aria-label="TeleVyr">
      <div className="televyr__main">
        {sourceButtons}
        <div className="televyr__pane" hidden={source !== "script"}>
          <ScriptStage
            path={script}
            active={active && source === "script"}
            playSignal={playSignal}
            prefs={prefs}
            onPrefs={onPrefs}
            editOnOpen={script !== null && script === newScript}
            voice={voice}
          />
        </div>
        {answers && (
          <div className="televyr__pane" hidden={source !== "answers"}>
          <AnswerStage
            answer={shown}
            active={active && source === "answers"}
            playSignal={playSignal}
            prefs={prefs}
            onPrefs={onPrefs}
            voice={voice}
            controls={answerControls}
            aside={
              summary && prefs.split ? (
                <div className="televyr__summary">
                  <p>{summary.lead}</p>
                  {summary.points.length > 0 && <ul>{summary.points.map((p, i) => <li key={i}>{p}</li>)}</ul>}
                </div>
              ) : undefined
            }
          />
          </div>
        )}
        <div className="televyr__pane" hidden={source !== "notes"}>
          <MainNotePane
            path={note}
            active={active && source === "notes"}
            onPick={(path) => openNote(path, () => expand("notes", ancestorsOf(path)))}
          />
        </div>
      </div>
      <ColumnSplitter
        label="Resize notes panel"
        range={SIDE_RANGE}
        width={width}
        onWidth={setWidth}
        valueText={(w) => `Side panel ${w}% of the width`}
      />
      <div className="televyr__side" style={{ flexBasis: `${width}%` }}>
        <div role="tablist" aria-label="TeleVyr files" className="segmented televyr__side-tabs" onKeyDown={tabKeys}>
          {tabs.map(([id, label, tip]) => (
            <button key={id} type="button" role="tab" aria-selected={side === id} tabIndex={side === id ? 0 : -1} data-tooltip={tip} onClick={() => setSide(id)}>
              {id === "scripts" ? (
                <ScrollText className="icon" size={14} aria-hidden="true" focusable="false" />
              ) : (
                <NotebookPen className="icon" size={14} aria-hidden="true" focusable="false" />
              )}
              {label}
            </button>
          ))}
        </div>
        {(["scripts", "notes"] as const).map((kind) => (
          <div key={kind} role="tabpanel" hidden={side !== kind}>
            <TeleVyrFiles
              kind={kind}
              active={active && side === kind}
              open={kind === "scripts" ? script : note}
              inMain={kind === "scripts" ? source === "script" : source === "notes"}
              expanded={expanded[kind]}
              onToggle={(path) => toggle(kind, path)}
              onExpand={(paths) => expand(kind, paths)}
              onOpen={(path) => {
                if (kind === "scripts") openScript(path, () => setSourceState("script"));
                else openNote(path, () => setSourceState("notes"));
              }}
              onCreatedFile={(path) => {
                if (kind === "scripts") {
                  openScript(path, () => {
                    setNewScript(path);
                    setSourceState("script");
                  });
                } else openNote(path, () => setSourceState("notes"));
              }}
              onMoved={(from, to) => moved(kind, from, to)}
              onRemoved={(path) => removed(kind, path)}
            />
          </div>
        ))}
      </div>
      {noteLeave.dialog}
      {scriptLeave.dialog}
    </section>
  );
}

export function MainNotePane({ path, active, onPick }: { path: string | null; active: boolean; onPick: (path: string) => void }) {
  const listing = useLibraryListing("notes");
  const { refresh } = listing;
  useEffect(() => {
    if (active) refresh(true);
  }, [active, refresh]);
  const notes = allFiles(listing.tree).map((n) => n.path);
  const unsaved = new Set(listing.unsaved);
  const options = path !== null && !notes.includes(path) ? [path, ...notes] : notes;
  const first = listing.load.state === "loading" ? "Looking for your notes…" : notes.length === 0 ? "No notes yet" : "Choose a note";
  return (
    <div className="televyr-note">
      <select aria-label="Choose a note" data-tooltip="Choose the note to write in here." value={path ?? ""} onChange={(e) => e.target.value !== "" && onPick(e.target.value)}>
        {path === null && <option value="">{first}</option>}
        {options.map((p) => <option key={p} value={p}>{unsaved.has(p) ? `${displayPath(p)} · Unsaved` : displayPath(p)}</option>)}
      </select>
      {path === null ? (
        <div className="televyr-empty" data-keep-clear>
          <p className="empty-state__title">No note open.</p>
          <p>
            {notes.length === 0
              ? "Start a note with New note in Notes on the right. It opens here."
              : "Choose a note above, or open one from Notes on the right. It opens here."}
          </p>
        </div>
      ) : (
        <OverlayNote key={path} path={path} active={active} />
      )}
    </div>
  );
}

function OverlayNote({ path, active }: { path: string; active: boolean }) {
  const doc = useLibraryDocument("notes", path);
  const { flush } = doc;
  useEffect(() => {
    if (!active) void flush();
  }, [active, flush]);
  if (doc.load.state === "loading") return <p className="televyr-empty" data-keep-clear role="status">Opening the note…</p>;
  if (doc.load.state === "error") {
    return (
      <div className="televyr-empty" data-keep-clear role="alert">
        <p>{doc.load.message}</p>
        <button type="button" onClick={doc.retry}>Try again</button>
      </div>
    );
  }
  return (
    <NoteEditor
      surface="overlay"
      kind="notes"
      path={path}
      value={doc.text}
      onChange={doc.setText}
      onBlur={() => void doc.flush()}
      save={doc.save}
      onReload={doc.reload}
      onKeepMine={doc.keepMine}
      onRetry={() => void doc.flush()}
      placeholder="Start typing, or paste an image."
    />
  );
}
