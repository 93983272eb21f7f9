// The agent page ("/agents/:id"): its header and menu, its instructions, its context and settings cards, and Try.

import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { ApiError, errorMessage } from "../lib/api";
import { isUuidV4 } from "../lib/validators";
import { Breadcrumb, ConfirmDialog, FailedState, Menu, MissingState, StatusLine, titleButtonName, useNavigationNotice } from "../components/PageParts";
import { CAPACITY_TOKENS, type KnowledgeBase } from "../knowledge/kbModel";
import {
  ANSWER_LANGUAGES,
  ANSWER_LENGTHS,
  DETECTION_MODES,
  MAX_AGENT_KBS,
  TRANSCRIPT_WINDOWS,
  copyName,
  tokens,
  type Agent,
  type AgentBody,
  type AgentSettings,
} from "./agentModel";
import { AgentDetailsDialog, InstructionsDialog, KnowledgeBaseChooser } from "./AgentDialogs";
import { AgentIllustration } from "./AgentIllustration";
import { useAgentsClient, type Listing } from "./agentsClient";
import { TryAgent } from "./TryAgent";
import "./agents.css";

type PageState = { state: "loading" } | { state: "missing" } | { state: "failed"; message: string } | { state: "ready"; agent: Agent };

export function AgentRoute() {
  const { id = "" } = useParams();
  return <AgentPage key={id} id={id} />;
}

/** Updates of one agent, one after another; each resolves to null or the error sentence. */
export function updateChain(send: (changes: AgentBody) => Promise<Agent>, apply: (agent: Agent) => void) {
  let last: Promise<unknown> = Promise.resolve();
  return (changes: AgentBody): Promise<string | null> => {
    const run = last.then(async () => {
      try {
        apply(await send(changes));
        return null;
      } catch (error) {
        return errorMessage(error);
      }
    });
    last = run;
    return run;
  };
}

export function AgentPage({ id }: { id: string }) {
  const { client, paths, tryTransport } = useAgentsClient();
  const navigate = useNavigate();
  const [status, setStatus] = useNavigationNotice();
  const [page, setPage] = useState<PageState>(() => (isUuidV4(id) ? { state: "loading" } : { state: "missing" }));
  const [open, setOpen] = useState<null | "details" | "instructions" | "delete">(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const load = () => {
    if (!isUuidV4(id)) return;
    setPage({ state: "loading" });
    client.getAgent(id).then(
      (agent) => mounted.current && setPage({ state: "ready", agent }),
      (error: unknown) => mounted.current && setPage(error instanceof ApiError && error.status === 404 ? { state: "missing" } : { state: "failed", message: errorMessage(error) }),
    );
  };
  useEffect(load, [id]);

  const chain = useRef<ReturnType<typeof updateChain> | null>(null);
  if (chain.current === null) {
    chain.current = updateChain(
      (changes) => client.updateAgent(id, changes),
      (agent) => mounted.current && setPage({ state: "ready", agent }),
    );
  }
  const update = chain.current;

  if (page.state === "missing") {
    return (
      <main className="page agent-page">
        <Breadcrumb to={paths.list} section="Agents" current="Not found" />
        <MissingState title="That agent no longer exists." text="It may have been deleted. Your other agents are on the Agents page." back="Back to agents" to={paths.list} />
      </main>
    );
  }
  if (page.state !== "ready") {
    return (
      <main className="page agent-page">
        <Breadcrumb to={paths.list} section="Agents" current="Agent" />
        {page.state === "failed" ? <FailedState message={page.message} onRetry={load} /> : <p aria-busy="true">Loading…</p>}
      </main>
    );
  }
  const agent = page.agent;

  // A dialog's save: it closes with a status line once the change is saved, and keeps what was
  // typed, with the failure, when it is not.
  const saveFromDialog = async (changes: AgentBody, saved: string) => {
    const failure = await update(changes);
    if (failure === null) {
      setOpen(null);
      setStatus(saved);
    }
    return failure;
  };

  const duplicate = async () => {
    setStatus("Duplicating…");
    try {
      const copy = await client.createAgent({
        name: copyName(agent.name),
        description: agent.description,
        instructions: agent.instructions ?? "",
        includeVyrRules: agent.includeVyrRules,
        answerLength: agent.answerLength,
        answerLanguage: agent.answerLanguage,
        detectionMode: agent.detectionMode,
        transcriptWindow: agent.transcriptWindow,
        illustration: agent.illustration,
        knowledgeBaseIds: agent.knowledgeBaseIds,
      });
      navigate(paths.detail(copy.id), { state: { notice: `This is a copy of ${agent.name}.` } });
    } catch (error) {
      setStatus(errorMessage(error));
    }
  };

  return (
    <main className="page agent-page">
      <Breadcrumb to={paths.list} section="Agents" current={agent.name} />
      <header className="page__header">
        <AgentIllustration kind={agent.illustration} size="large" />
        <h1><button type="button" className="title-button" aria-label={titleButtonName(agent.name)} onClick={() => setOpen("details")}>{agent.name}</button></h1>
        {agent.description.trim() ? <p>{agent.description}</p> : <button type="button" onClick={() => setOpen("details")}>Add a description</button>}
        <div data-tour="agent-options">
          <Menu
            label="Agent options"
            items={[
              { label: "Edit details", onSelect: () => setOpen("details") },
              { label: "Duplicate agent", onSelect: () => void duplicate() },
              { label: "Delete agent", danger: true, onSelect: () => setOpen("delete") },
            ]}
          />
        </div>
      </header>
      <StatusLine text={status} />

      <section className="card" aria-labelledby="instructions-heading" data-tour="agent-instructions">
        <h2 id="instructions-heading">Instructions</h2>
        <span className="chip">{agent.includeVyrRules ? "With Olvarn's rules" : "Own rules only"}</span>
        {agent.instructions?.trim() ? <p className="agent-instructions">{agent.instructions}</p> : <p>No instructions yet, so Olvarn's rules alone shape the answers.</p>}
        <button type="button" onClick={() => setOpen("instructions")}>Edit instructions</button>
      </section>
      <AgentContextCard agent={agent} update={update} />
      <AgentSettingsCard agent={agent} update={update} />
      <TryAgent agent={agent} {...(tryTransport ? { transport: tryTransport } : {})} />

      {open === "details" && (
        <AgentDetailsDialog
          title="Edit details"
          submit="Save details"
          busySubmit="Saving…"
          initial={{ name: agent.name, description: agent.description, illustration: agent.illustration }}
          onClose={() => setOpen(null)}
          onSubmit={(d) => saveFromDialog(d, "Details saved.")}
        />
      )}
      {open === "instructions" && (
        <InstructionsDialog
          agent={agent}
          onClose={() => setOpen(null)}
          onSubmit={(instructions, includeVyrRules) =>
            saveFromDialog({ instructions, includeVyrRules }, "Instructions saved. The next answer uses them.")
          }
        />
      )}
      {open === "delete" && (
        <ConfirmDialog
          title="Delete this agent?"
          body={`“${agent.name}” and its instructions will be removed. This can't be undone. A session using it now stops getting answers until you start a new one.`}
          action="Delete"
          busyAction="Deleting…"
          onClose={() => setOpen(null)}
          onConfirm={async () => {
            try {
              await client.deleteAgent(agent.id);
            } catch (error) {
              if (!(error instanceof ApiError && error.status === 404)) return errorMessage(error);
            }
            navigate(paths.list, { state: { notice: `${agent.name} was deleted.` } });
            return null;
          }}
        />
      )}
    </main>
  );
}

// ---- Settings card -------------------------------------------------------------------------------

type SettingKey = "answerLength" | "answerLanguage" | "detectionMode" | "transcriptWindow";
const SETTING_LABELS: Record<SettingKey, string> = {
  answerLength: "Answer length",
  answerLanguage: "Answer language",
  detectionMode: "Question detection",
  transcriptWindow: "Transcript to send",
};

/**
 * The settings' save loop: changes show at once and join a pending set; one pass at a time sends the
 * whole set, then forgets the local values it sent unless they changed again meanwhile.
 */
export function AgentSettingsCard({ agent, update }: { agent: Agent; update: (changes: AgentBody) => Promise<string | null> }) {
  const [local, setLocal] = useState<Partial<AgentSettings>>({});
  const [status, setStatus] = useState<string | null>(null);
  const pending = useRef<Partial<AgentSettings>>({});
  const localRef = useRef<Partial<AgentSettings>>({});
  const saving = useRef(false);

  const loop = async () => {
    if (saving.current) return;
    saving.current = true;
    while (Object.keys(pending.current).length > 0) {
      const sent = pending.current;
      pending.current = {};
      setStatus("Saving…");
      const failure = await update(sent);
      const next = { ...localRef.current };
      for (const key of Object.keys(sent) as SettingKey[]) {
        if (!(key in pending.current)) delete next[key];
      }
      localRef.current = next;
      setLocal(next);
      setStatus(failure ?? `${(Object.keys(sent) as SettingKey[]).map((k) => SETTING_LABELS[k]).join(", ")} saved.`);
    }
    saving.current = false;
  };

  const set = <K extends SettingKey>(key: K, value: AgentSettings[K]) => {
    localRef.current = { ...localRef.current, [key]: value };
    pending.current = { ...pending.current, [key]: value };
    setLocal(localRef.current);
    void loop();
  };

  const value = <K extends SettingKey>(key: K): AgentSettings[K] => (local[key] ?? agent[key]) as AgentSettings[K];
  const rulesOff = !agent.includeVyrRules;
  const select = <K extends SettingKey>(key: K, options: readonly { value: string; label: string; hint?: string }[], extra = "", disabled = false) => {
    const current = options.find((o) => o.value === value(key));
    return (
      <div className="field">
        <label>
          {SETTING_LABELS[key]}
          <select data-setting={key} value={value(key) as string} disabled={disabled} onChange={(e) => set(key, e.target.value as AgentSettings[K])}>
            {options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
          </select>
        </label>
        {(current?.hint || extra) && <p className="field__help">{(current?.hint ?? "") + extra}</p>}
      </div>
    );
  };

  return (
    <section className="card settings-card" aria-labelledby="settings-heading" data-tour="agent-settings">
      <h2 id="settings-heading">Settings</h2>
      <div className="field">
        <label>
          Model
          <select value="gpt-6-luna" onChange={() => {}}>
            <option value="gpt-6-luna">GPT 6 Luna · OpenAI</option>
          </select>
        </label>
        <p className="field__help">This agent answers with GPT 6 Luna, from OpenAI.</p>
      </div>
      {select("answerLength", ANSWER_LENGTHS, "", rulesOff)}
      {select("answerLanguage", ANSWER_LANGUAGES, "", rulesOff)}
      {rulesOff && <p className="note">Answer length and language are part of Olvarn's rules, which this agent leaves out. Turn on Include Olvarn's rules in Instructions to use them.</p>}
      {select("detectionMode", DETECTION_MODES, " Sessions with this agent start in this mode; a change during a session lasts until it ends.")}
      {select("transcriptWindow", TRANSCRIPT_WINDOWS, " Send transcript in a session sends this much of the call to the agent.")}
      <p role="status" className="status-line">{status ?? ""}</p>
    </section>
  );
}

// ---- Context card --------------------------------------------------------------------------------

export function contextLine(attached: readonly KnowledgeBase[]): string {
  if (attached.length === 0) return "No knowledge attached. Answers use the call and the model's general knowledge.";
  const total = attached.reduce((n, b) => n + b.tokenCount, 0);
  const ready = attached.reduce((n, b) => n + b.readyCount, 0);
  const t = total.toLocaleString("en-US");
  if (total > CAPACITY_TOKENS) return `${t} tokens, over the 48,000 budget. This agent gets the most relevant parts.`;
  if (ready <= 100) return `${t} of 48,000 tokens. This agent gets all of it whole.`;
  return `${t} tokens in more than 100 documents. This agent gets the most relevant parts.`;
}

export function AgentContextCard({ agent, update }: { agent: Agent; update: (changes: AgentBody) => Promise<string | null> }) {
  const { client } = useAgentsClient();
  const [bases, setBases] = useState<Listing<KnowledgeBase>>({ state: "loading" });
  const [status, setStatus] = useState<string | null>(null);
  const [choosing, setChoosing] = useState(false);
  const load = () => {
    setBases((b) => (b.state === "ready" ? b : { state: "loading" }));
    client.listKnowledgeBases().then(
      (items) => setBases({ state: "ready", items }),
      (error: unknown) => setBases({ state: "failed", message: errorMessage(error) }),
    );
  };
  useEffect(load, [client]);
  const known = bases.state === "ready" ? bases.items : [];
  const attached = agent.knowledgeBaseIds.map((id) => known.find((b) => b.id === id)).filter((b): b is KnowledgeBase => b !== undefined);
  const total = attached.reduce((n, b) => n + b.tokenCount, 0);

  return (
    <section className="card context-card" aria-labelledby="context-heading" data-tour="agent-knowledge">
      <h2 id="context-heading">Context</h2>
      {bases.state === "loading" && agent.knowledgeBaseIds.length > 0 && <p aria-busy="true">Loading knowledge bases…</p>}
      {bases.state === "failed" && <FailedState message={bases.message} onRetry={load} />}
      <span className="chip">{`${attached.length} of ${MAX_AGENT_KBS}`}</span>
      {attached.length > 0 && (
        <ul className="attached-bases">
          {attached.map((b) => (
            <li key={b.id}>
              <Link to={`/knowledge-base/${b.id}`}>{b.name}</Link> <span>{tokens(b.tokenCount)}</span>
              <button
                type="button"
                aria-label={`Remove ${b.name} from this agent`}
                title="Remove from this agent"
                className="icon-button"
                onClick={async () => {
                  const failure = await update({ knowledgeBaseIds: agent.knowledgeBaseIds.filter((id) => id !== b.id) });
                  setStatus(failure ?? `${b.name} was removed from this agent.`);
                }}
              >
                <X className="icon" size={16} aria-hidden="true" focusable="false" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className={total > CAPACITY_TOKENS ? "meter meter--over" : "meter"}>
        <div role="meter" aria-label="Capacity used" aria-valuemin={0} aria-valuemax={CAPACITY_TOKENS} aria-valuenow={Math.min(total, CAPACITY_TOKENS)} aria-valuetext={`${total.toLocaleString("en-US")} of 48,000 tokens`} className="meter__bar" style={{ width: `${Math.min(100, (total / CAPACITY_TOKENS) * 100)}%` }} />
      </div>
      <p>{contextLine(attached)}</p>
      <button type="button" onClick={() => setChoosing(true)}>Add knowledge base</button>
      <p role="status" className="status-line">{status ?? ""}</p>
      {choosing && (
        <KnowledgeBaseChooser
          selected={agent.knowledgeBaseIds}
          onClose={() => setChoosing(false)}
          onSave={async (ids) => {
            const failure = await update({ knowledgeBaseIds: ids });
            if (failure === null) {
              setChoosing(false);
              setStatus("Knowledge bases saved. The next answer uses them.");
              load();
            }
            return failure;
          }}
        />
      )}
    </section>
  );
}

export default AgentRoute;
