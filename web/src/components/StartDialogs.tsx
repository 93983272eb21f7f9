// The dialogs that start a session: the agent dialog (signed in) and the teleprompter dialog.

import { Bot } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";
import { DETECTION_CHIPS, listAgents, type AgentSummary } from "../lib/agents";
import { errorMessage } from "../lib/api";
import { invoke, isDesktop } from "../lib/bridge";
import { BUILT_IN_AGENT_ID, readLastAgent, readSaveMeetings, writeLastAgent, writeSaveMeetings } from "../lib/storage";
import { newSessionId, type SessionStartState } from "../lib/startSession";
import { isRecord } from "../lib/validators";
import { ScriptPicker } from "../televyr/ScriptPicker";
import { Mascot } from "./Mascot";
import { Modal } from "./Modal";

export const BUILT_IN_AGENT = {
  name: "Olvarn",
  description: "Olvarn's own rules, with no instructions of your own. Follows the call and works for any meeting.",
};

interface CaptureApp {
  id: string;
  name: string;
  playing: boolean;
}

type Listing<T> = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; items: T[] };

function parseApps(value: unknown): CaptureApp[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((v) =>
    isRecord(v) && typeof v.id === "string" && typeof v.name === "string"
      ? [{ id: v.id, name: v.name, playing: v.playing === true }]
      : [],
  );
}

/** "Listen to": all system audio or one application. */
function CaptureSourcePicker({ value, onChange }: { value: string | null; onChange: (app: CaptureApp | null) => void }) {
  const [apps, setApps] = useState<Listing<CaptureApp>>(isDesktop() ? { state: "loading" } : { state: "ready", items: [] });
  const refresh = () => {
    if (!isDesktop()) return;
    invoke("list_capture_sources").then(
      (list) => setApps({ state: "ready", items: parseApps(list) }),
      () => setApps({ state: "failed", message: "" }),
    );
  };
  useEffect(refresh, []);
  const chosen = apps.state === "ready" ? apps.items.find((a) => a.id === value) ?? null : null;
  let help: string;
  if (!isDesktop()) help = "Choosing an app needs the Olvarn desktop app.";
  else if (apps.state === "loading") help = "Looking for your apps…";
  else if (apps.state === "failed") help = "Could not list your apps, so Olvarn listens to everything this PC plays.";
  else if (apps.items.length === 0) help = "No other apps are open, so Olvarn listens to everything this PC plays.";
  else if (chosen)
    help = `Olvarn hears only ${chosen.name}: every window and tab of it, and nothing else.${chosen.playing ? "" : " It isn't playing anything yet; Olvarn hears it once it does."}`;
  else help = "Olvarn hears everything this PC plays. Pick an app to hear only that one.";
  const ready = apps.state === "ready" && apps.items.length > 0;
  return (
    <div className="field">
      <label>
        Listen to
        <select
          disabled={!ready}
          value={chosen?.id ?? ""}
          onFocus={refresh}
          onChange={(e) => onChange(apps.state === "ready" ? apps.items.find((a) => a.id === e.target.value) ?? null : null)}
        >
          <option value="">All system audio</option>
          {apps.state === "ready" && apps.items.map((a) => <option key={a.id} value={a.id}>{a.name}</option>)}
        </select>
      </label>
      <p className="field__help">{help}</p>
    </div>
  );
}

export function AgentDialog({ userId, script, onClose }: { userId: string; script: string | null; onClose: () => void }) {
  const navigate = useNavigate();
  const [agents, setAgents] = useState<Listing<AgentSummary>>({ state: "loading" });
  const [choice, setChoice] = useState<string>(BUILT_IN_AGENT_ID);
  const [chosenByUser, setChosenByUser] = useState(false);
  const [app, setApp] = useState<CaptureApp | null>(null);
  const [scriptPath, setScriptPath] = useState<string | null>(script);
  const [save, setSave] = useState(() => readSaveMeetings(userId));

  const load = () => {
    setAgents({ state: "loading" });
    listAgents().then(
      (items) => setAgents({ state: "ready", items }),
      (error: unknown) => setAgents({ state: "failed", message: error instanceof Error ? errorMessage(error) : "Could not load your agents." }),
    );
  };
  useEffect(load, []);

  useEffect(() => {
    if (chosenByUser || agents.state !== "ready") return;
    const last = readLastAgent(userId);
    setChoice(last !== null && agents.items.some((a) => a.id === last) ? last : BUILT_IN_AGENT_ID);
  }, [agents, chosenByUser, userId]);

  const pick = (id: string) => {
    setChoice(id);
    setChosenByUser(true);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const agent = agents.state === "ready" ? agents.items.find((a) => a.id === choice) ?? null : null;
    writeLastAgent(userId, agent ? agent.id : BUILT_IN_AGENT_ID);
    const state: SessionStartState = {
      agent: agent ? { id: agent.id, name: agent.name, detectionMode: agent.detectionMode, transcriptWindow: agent.transcriptWindow } : null,
      save,
      source: app ? { kind: "app", id: app.id, name: app.name } : { kind: "system" },
      script: scriptPath,
    };
    onClose();
    navigate(`/session/${newSessionId()}`, { state });
  };

  const option = (id: string, name: string, description: string, chips: string[]) => (
    <label key={id} className={`agent-option${choice === id ? " agent-option--chosen" : ""}`}>
      <input type="radio" name="agent" value={id} checked={choice === id} onChange={() => pick(id)} />
      <span className="agent-option__picture" aria-hidden="true">
        {id === BUILT_IN_AGENT_ID ? <Mascot pose="vyring" /> : <Bot className="icon" size={20} aria-hidden="true" focusable="false" />}
      </span>
      <span className="agent-option__name">{name}</span>
      <span className="agent-option__description">{description}</span>
      {chips.length > 0 && (
        <span className="chips">
          {chips.map((c) => <span key={c} className="chip">{c}</span>)}
        </span>
      )}
    </label>
  );

  return (
    <Modal
      title="Choose an agent"
      titleId="agent-dialog-title"
      onClose={onClose}
      onSubmit={submit}
      actions={
        <>
          <Link to="/agents" onClick={onClose}>Manage agents</Link>
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="button--primary">Use this agent</button>
        </>
      }
    >
      <p>The agent answers your questions and the ones from the call. It stays the same until the session ends.</p>
      <fieldset className="agent-list">
        <legend>Agent</legend>
        {option(BUILT_IN_AGENT_ID, BUILT_IN_AGENT.name, BUILT_IN_AGENT.description, [])}
        {agents.state === "loading" && <p>Loading your agents…</p>}
        {agents.state === "failed" && (
          <p role="alert">
            {agents.message} You can still start with Olvarn.{" "}
            <button type="button" onClick={load}>Retry</button>
          </p>
        )}
        {agents.state === "ready" && agents.items.length === 0 && <p>You have no agents yet, so this session uses Olvarn.</p>}
        {agents.state === "ready" &&
          agents.items.map((a) => {
            const chips = [DETECTION_CHIPS[a.detectionMode]];
            const n = a.knowledgeBaseIds.length;
            if (n > 0) chips.push(n === 1 ? "1 knowledge base" : `${n} knowledge bases`);
            return option(a.id, a.name, a.description, chips);
          })}
      </fieldset>
      <CaptureSourcePicker value={app?.id ?? null} onChange={setApp} />
      <ScriptPicker value={scriptPath} onChange={setScriptPath} />
      <label className="field switch">
        <input
          type="checkbox"
          role="switch"
          checked={save}
          onChange={(e) => {
            setSave(e.target.checked);
            writeSaveMeetings(userId, e.target.checked);
          }}
        />
        Save to Meetings
      </label>
      <p className="field__help">{save ? "Saved with notes when it ends." : "Nothing from this session is saved."}</p>
    </Modal>
  );
}

export function StartTeleVyrDialog({ script, onClose }: { script: string | null; onClose: () => void }) {
  const navigate = useNavigate();
  const [scriptPath, setScriptPath] = useState<string | null>(script);
  return (
    <Modal
      title="Start TeleVyr"
      titleId="televyr-dialog-title"
      onClose={onClose}
      onSubmit={(e) => {
        e.preventDefault();
        onClose();
        navigate(`/session/${newSessionId()}`, { state: { script: scriptPath } });
      }}
      actions={
        <>
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="button--primary">Start</button>
        </>
      }
    >
      <div className="start-televyr__intro">
        <Mascot pose="withyou" className="start-televyr__mascot" />
        <p>TeleVyr opens over your other apps, with your notes beside the script. It works offline.</p>
      </div>
      <ScriptPicker value={scriptPath} onChange={setScriptPath} />
    </Modal>
  );
}
