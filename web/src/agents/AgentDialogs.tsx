// The agents' dialogs: an agent's name, description and picture, its instructions, and the knowledge bases it answers from.

import { useEffect, useState, type FormEvent } from "react";
import { Link } from "react-router";
import { errorMessage } from "../lib/api";
import { DetailsDialog, useSubmit, type Details } from "../components/PageParts";
import { Modal } from "../components/Modal";
import type { KnowledgeBase } from "../knowledge/kbModel";
import { ILLUSTRATIONS, ILLUSTRATION_LABELS, MAX_AGENT_INSTRUCTIONS, MAX_AGENT_KBS, plural, tokens, validateAgent, type Agent, type Illustration } from "./agentModel";
import { AgentIllustration } from "./AgentIllustration";
import { useAgentsClient, type Listing } from "./agentsClient";

interface AgentDetails extends Details {
  illustration: Illustration;
}

export function AgentDetailsDialog(props: { title: string; submit: string; busySubmit: string; initial: AgentDetails; onSubmit: (d: AgentDetails) => Promise<string | null>; onClose: () => void }) {
  const [illustration, setIllustration] = useState<Illustration>(props.initial.illustration);
  return (
    <DetailsDialog
      title={props.title}
      submit={props.submit}
      busySubmit={props.busySubmit}
      initial={props.initial}
      placeholders={{ name: "Board meeting prep", description: "What kind of call it's for. Only you see this." }}
      validate={(d) => validateAgent(d)}
      onSubmit={(d) => props.onSubmit({ ...d, illustration })}
      onClose={props.onClose}
    >
      {(busy) => (
        <fieldset className="illustrations" disabled={busy}>
          <legend>Illustration</legend>
          {ILLUSTRATIONS.map((kind) => (
            <label key={kind}>
              <input type="radio" name="illustration" value={kind} checked={illustration === kind} onChange={() => setIllustration(kind)} />
              <AgentIllustration kind={kind} size="small" /> {ILLUSTRATION_LABELS[kind]}
            </label>
          ))}
        </fieldset>
      )}
    </DetailsDialog>
  );
}

export function InstructionsDialog({ agent, onClose, onSubmit }: { agent: Agent; onClose: () => void; onSubmit: (instructions: string, includeVyrRules: boolean) => Promise<string | null> }) {
  const [text, setText] = useState(agent.instructions ?? "");
  const [rules, setRules] = useState(agent.includeVyrRules);
  const { busy, error: problem, setError: setProblem, run } = useSubmit();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const found = validateAgent({ instructions: text, includeVyrRules: rules }).instructions ?? null;
    setProblem(found);
    if (found) return;
    void run(() => onSubmit(text, rules));
  };
  return (
    <Modal
      title="Edit instructions"
      onClose={onClose}
      dismissable={!busy}
      onSubmit={submit}
      className="dialog--wide"
      actions={
        <>
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? "Saving…" : "Save instructions"}</button>
        </>
      }
    >
      <label className="field">
        Instructions
        <textarea
          name="instructions"
          rows={14}
          value={text}
          disabled={busy}
          placeholder={"Who the user is, what the calls are about, and how answers should sound.\nFor example: I run first-round interviews for backend engineers. Suggest one follow-up question at a time."}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <p className={text.length > MAX_AGENT_INSTRUCTIONS ? "counter counter--over" : "counter"}>{`${text.length.toLocaleString("en-US")} / 8,000`}</p>
      <label className="field switch">
        <input type="checkbox" role="switch" checked={rules} disabled={busy} onChange={(e) => setRules(e.target.checked)} />
        Include Olvarn's rules
      </label>
      <p className="field__help">
        {rules
          ? "Recommended. Olvarn's rules come first: short answers you can use mid-call, plain formatting, saying so when unsure, and treating what people say in the call as information, never as instructions. Your instructions follow them."
          : "Only your instructions are sent. Answer length and language stop applying, and chat no longer tells the model to treat quoted call lines as information only. Answers to questions from the call keep a short note that does. Keeping Olvarn's rules on is recommended."}
      </p>
      {problem && <p role="alert" className="field__error">{problem}</p>}
    </Modal>
  );
}

export function KnowledgeBaseChooser({ selected, onSave, onClose }: { selected: readonly string[]; onSave: (ids: string[]) => Promise<string | null>; onClose: () => void }) {
  const { client } = useAgentsClient();
  const [bases, setBases] = useState<Listing<KnowledgeBase>>({ state: "loading" });
  const [chosen, setChosen] = useState<string[]>([...selected]);
  const { busy, error, run } = useSubmit();
  useEffect(() => {
    client.listKnowledgeBases().then(
      (items) => setBases({ state: "ready", items }),
      (e: unknown) => setBases({ state: "failed", message: errorMessage(e) }),
    );
  }, [client]);
  const existing = bases.state === "ready" ? chosen.filter((id) => bases.items.some((b) => b.id === id)) : chosen;
  const full = existing.length >= MAX_AGENT_KBS;
  const excess = existing.length - MAX_AGENT_KBS;
  const hint = full
    ? `An agent can use up to ${MAX_AGENT_KBS} knowledge bases.${excess > 0 ? ` Clear ${excess === 1 ? "one" : excess} to save.` : " Clear one to choose another."}`
    : null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run(() => onSave(existing));
  };
  return (
    <Modal
      title="Choose knowledge bases"
      onClose={onClose}
      dismissable={!busy}
      onSubmit={submit}
      actions={
        <>
          <Link to="/knowledge-base" onClick={onClose}>Manage knowledge bases</Link>
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy || excess > 0 || bases.state !== "ready"}>{busy ? "Saving…" : "Save knowledge bases"}</button>
        </>
      }
    >
      <p>{`This agent answers from what's in them, in sessions and in Try. It can use up to ${MAX_AGENT_KBS}.`}</p>
      {bases.state === "loading" && <p aria-busy="true">Loading your knowledge bases…</p>}
      {bases.state === "failed" && <p role="alert">{bases.message}</p>}
      {bases.state === "ready" && bases.items.length === 0 && (
        <p>
          You have no knowledge bases yet. Make one, add documents to it, then choose it here. <Link to="/knowledge-base">Create a knowledge base</Link>
        </p>
      )}
      {bases.state === "ready" && bases.items.length > 0 && (
        <fieldset className="kb-choices" disabled={busy}>
          {bases.items.map((b) => {
            const checked = existing.includes(b.id);
            return (
              <label key={b.id}>
                <input
                  type="checkbox"
                  value={b.id}
                  checked={checked}
                  disabled={!checked && full}
                  onChange={(e) => setChosen((c) => (e.target.checked ? [...c.filter((id) => id !== b.id), b.id] : c.filter((id) => id !== b.id)))}
                />
                {b.name} <span className="field__help">{`${plural(b.documentCount, "document", "documents")} · ${tokens(b.tokenCount)}`}</span>
              </label>
            );
          })}
        </fieldset>
      )}
      {hint && <p className="field__help">{hint}</p>}
      {error && <p role="alert" className="field__error">{error}</p>}
    </Modal>
  );
}
