// The two stages TeleVyr reads from: one script file of the library (with its edit mode), and an
// answer of the assistant that may still be streaming.

import { Check, Pencil, Play } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { IconLabel } from "../components/IconLabel";
import { useLibraryBackend } from "../library/backend";
import { SourceEditor } from "../library/editors";
import { SCRIPT_PLACEHOLDER } from "../library/LibraryPage";
import { baseName, stripMarkdownExtension } from "../library/names";
import { useLibraryDocument } from "../library/stores";
import { readMemory, writeMemory } from "./memory";
import type { ReadingPrefs } from "./prefs";
import { TeleprompterStage, type VoiceContext } from "./TeleprompterStage";

export interface ScriptStageProps {
  path: string | null;
  active: boolean;
  playSignal: number;
  prefs: ReadingPrefs;
  onPrefs: (change: Partial<ReadingPrefs>) => void;
  editOnOpen?: boolean;
  voice?: VoiceContext;
}

function PlaceholderBar({ title, tip }: { title: string; tip: string }) {
  return (
    <div role="toolbar" aria-label="Teleprompter controls" className="teleprompter-bar">
      <h2 className="teleprompter-bar__title">{title}</h2>
      <button type="button" className="button--primary teleprompter-bar__play" aria-disabled="true" data-tooltip={tip}>
        <IconLabel icon={Play} label="Play" />
      </button>
    </div>
  );
}

export function ScriptStage(props: ScriptStageProps) {
  if (props.path === null) {
    return (
      <div className="teleprompter">
        <PlaceholderBar title="No script open" tip="Pick a script in the Scripts tab to play it." />
        <div className="televyr-empty card" data-keep-clear>
          <p className="empty-state__title">Pick a script to read</p>
          <p>Select a script in the Scripts tab to start the teleprompter.</p>
          <p>Choose New script to write one. It scrolls here.</p>
        </div>
      </div>
    );
  }
  return <OpenScriptStage key={props.path} {...props} path={props.path} />;
}

function OpenScriptStage({ path, active, playSignal, prefs, onPrefs, editOnOpen = false, voice }: ScriptStageProps & { path: string }) {
  const backend = useLibraryBackend();
  const doc = useLibraryDocument("scripts", path);
  const [editing, setEditing] = useState(editOnOpen);
  const area = useRef<HTMLTextAreaElement | null>(null);
  const remembered = readMemory(backend.remember);
  const initial = remembered.script === path ? remembered.position : 0;
  const ready = doc.load.state === "ready";
  // While the script is edited the stage is hidden: it gets the text again when editing ends, so
  // that a keystroke costs only the editor.
  const shown = useRef("");
  if (!editing || !ready) shown.current = ready ? doc.text : "";

  useEffect(() => {
    if (!editing || !ready) return;
    const frame = requestAnimationFrame(() => area.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [editing, ready]);

  const toggleEdit = async () => {
    // A failed or conflicted save keeps the editor open with its status, so that nothing unsaved
    // is shown as the script.
    if (editing && !(await doc.commit())) return;
    setEditing((e) => !e);
  };

  const editButton = (
    <button
      type="button"
      className="tool-button teleprompter-bar__toggle"
      aria-pressed={editing}
      disabled={!ready}
      data-tooltip={editing ? "Finish editing and go back to reading. Your changes are saved." : "Edit this script. It saves as you type."}
      onClick={() => void toggleEdit()}
    >
      <IconLabel icon={editing ? Check : Pencil} label={editing ? "Done editing" : "Edit script"} />
    </button>
  );

  let body: ReactNode = null;
  if (doc.load.state === "loading") body = <p className="televyr-empty" data-keep-clear role="status">Opening the script…</p>;
  else if (doc.load.state === "error") {
    body = (
      <div className="televyr-empty" data-keep-clear role="alert">
        <p>{doc.load.message}</p>
        <button type="button" onClick={doc.retry}>Try again</button>
      </div>
    );
  } else if (editing) {
    body = (
      <SourceEditor
        label="Script text"
        value={doc.text}
        onChange={doc.setText}
        onBlur={() => void doc.flush()}
        save={doc.save}
        onReload={doc.reload}
        onKeepMine={doc.keepMine}
        textareaRef={area}
        placeholder={SCRIPT_PLACEHOLDER}
      />
    );
  }

  return (
    <TeleprompterStage
      label="Script"
      title={stripMarkdownExtension(baseName(path))}
      text={shown.current}
      document
      ready={ready}
      editing={editing || !ready}
      active={active}
      playSignal={playSignal}
      prefs={prefs}
      onPrefs={onPrefs}
      initialPosition={initial}
      onPosition={(position) => writeMemory(backend.remember, { script: path, position })}
      voice={voice}
      empty={<p className="televyr-empty" data-keep-clear>This script is empty. Press Edit script to write it.</p>}
      controls={editButton}
      body={body}
      advertisePlay
    />
  );
}

export interface AnswerStageProps {
  answer: { id: string; text: string; streaming: boolean } | null;
  active: boolean;
  playSignal: number;
  prefs: ReadingPrefs;
  onPrefs: (change: Partial<ReadingPrefs>) => void;
  voice?: VoiceContext;
  aside?: ReactNode;
  playKey?: boolean;
  controls?: ReactNode;
}

export function AnswerStage({ answer, active, playSignal, prefs, onPrefs, voice, aside, playKey = true, controls }: AnswerStageProps) {
  if (answer === null) {
    return (
      <div className="teleprompter">
        <PlaceholderBar title="Answers" tip="Nothing to play yet. Answers appear here as they arrive." />
        {controls}
        <p className="televyr-empty card" data-keep-clear>No answers yet. Questions from the call and your own questions appear here.</p>
      </div>
    );
  }
  return (
    <TeleprompterStage
      key={answer.id}
      label="Answer"
      text={answer.text}
      document={false}
      ready
      playable={answer.text.trim() !== ""}
      growing={answer.streaming}
      active={active}
      playSignal={playSignal}
      prefs={prefs}
      onPrefs={onPrefs}
      voice={voice}
      aside={aside}
      controls={controls}
      advertisePlay={playKey}
      empty={<p className="televyr-empty" data-keep-clear>{answer.streaming ? "Writing the answer…" : "This answer has no text."}</p>}
    />
  );
}
