// The Agents page ("/agents") and the agent page ("/agents/:id"). Both reach the server client and
// their own paths through one context, so the same pages can run on another client.

import { X } from "lucide-react";
import { createContext, useContext, useEffect, useRef, useState, type FormEvent } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { ApiError, errorMessage } from "../lib/api";
import { isUuidV4 } from "../lib/validators";
import { Breadcrumb, ConfirmDialog, DetailsDialog, Dialog, FailedState, Menu, MissingState, StatusLine, shortDate, titleButtonName, useNavigationNotice, useSubmit, type Details } from "../components/PageParts";
import {
  AGENT_DEFAULTS,
  ANSWER_LANGUAGES,
  ANSWER_LENGTHS,
  DETECTION_CHIPS,
  DETECTION_MODES,
  ILLUSTRATIONS,
  ILLUSTRATION_LABELS,
  MAX_AGENT_INSTRUCTIONS,
  MAX_AGENT_KBS,
  TRANSCRIPT_WINDOWS,
  copyName,
  plural,
  serverAgentsApi,
  tokens,
  validateAgent,
  type Agent,
  type AgentBody,
  type AgentSettings,
  type AgentTemplate,
  type AgentsApi,
  type Illustration,
} from "./agentModel";
import { CAPACITY_TOKENS, type KnowledgeBase } from "../knowledge/kbModel";
import type { ChatTransport } from "../overlay/chatEngine";
import { TryAgent } from "./TryAgent";
import { AgentIllustration } from "./AgentIllustration";
import { Mascot } from "../components/Mascot";
import "./agents.css";

export interface AgentsClientValue {
  client: AgentsApi;
  paths: { list: string; detail: (id: string) => string };
  /** Where Try's chat goes; the native chat when absent. */
  tryTransport?: ChatTransport;
}

export const AgentsClient = createContext<AgentsClientValue>({
  client: serverAgentsApi,
  paths: { list: "/agents", detail: (id) => `/agents/${id}` },
});

const useAgentsClient = () => useContext(AgentsClient);

type Listing<T> = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; items: T[] };

// ---- Agents page ---------------------------------------------------------------------------------

export function AgentsPage() {
  const { client, paths } = useAgentsClient();
  const navigate = useNavigate();
  const [status, setStatus] = useNavigationNotice();
  const [agents, setAgents] = useState<Listing<Agent>>({ state: "loading" });
  const [templates, setTemplates] = useState<AgentTemplate[]>([]);
  const [using, setUsing] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const load = () => {
    setAgents({ state: "loading" });
    client.listAgents().then(
      (items) => setAgents({ state: "ready", items }),
      (error: unknown) => setAgents({ state: "failed", message: errorMessage(error) }),
    );
  };
  useEffect(() => {
    load();
    client.listTemplates().then(setTemplates, () => setTemplates([]));
    // Loaded when the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const useTemplate = async (t: AgentTemplate) => {
    if (using !== null) return;
    setUsing(t.id);
    setStatus(`Making your copy of ${t.name}…`);
    try {
      const agent = await client.createAgent({ templateId: t.id });
      navigate(paths.detail(agent.id), { state: { notice: `Your copy of ${t.name} is ready. Edit it to fit your calls.` } });
    } catch (error) {
      setStatus(errorMessage(error));
      setUsing(null);
    }
  };

  return (
    <main className="page agents-page">
      <header className="page__header">
        <h1>Agents</h1>
        <p>An agent is the instructions and settings Olvarn answers with. Pick one when you start a session.</p>
        <button type="button" className="button--primary" data-tour="new-agent" onClick={() => setCreating(true)}>New agent</button>
      </header>
      <StatusLine text={status} />
      {templates.length > 0 && (
        <section aria-labelledby="templates-heading" data-tour="agent-templates">
          <h2 id="templates-heading">Start from a template</h2>
          <p>Each one makes your own copy to edit.</p>
          <div className="card-grid">
            {templates.map((t) => (
              <button key={t.id} type="button" className="card template-card" data-tour={`use-${t.id}`} disabled={using !== null} onClick={() => void useTemplate(t)}>
                <AgentIllustration kind={t.illustration} />
                <span className="template-card__name"><span className="visually-hidden">Use</span> {t.name}</span>{" "}
                <span className="template-card__description">{t.description}</span>
              </button>
            ))}
          </div>
        </section>
      )}
      <section aria-labelledby="agents-heading">
        <h2 id="agents-heading">Your agents</h2>
        {agents.state === "loading" && <p aria-busy="true">Loading your agents…</p>}
        {agents.state === "failed" && <FailedState message={agents.message} onRetry={load} />}
        {agents.state === "ready" && agents.items.length === 0 && (
          <div className="empty agents-empty">
            <Mascot pose="vyring" />
            <div className="agents-empty__text">
              <h3>No agents yet</h3>
              <p>Start from a template or create your own. Until then, sessions use Olvarn, with its own rules.</p>
            </div>
          </div>
        )}
        {agents.state === "ready" && agents.items.length > 0 && (
          <ul className="card-grid">
            {agents.items.map((a) => (
              <li key={a.id} className="card agent-card" data-agent={a.id}>
                <AgentIllustration kind={a.illustration} />
                <h3><Link to={paths.detail(a.id)}>{a.name}</Link></h3>
                <p>{a.description.trim() || "No description"}</p>
                <span className="chip">{DETECTION_CHIPS[a.detectionMode]}</span>
                {!a.includeVyrRules && <span className="chip">Own rules only</span>}
                {a.knowledgeBaseIds.length > 0 && <span className="chip">{plural(a.knowledgeBaseIds.length, "knowledge base", "knowledge bases")}</span>}
                <p className="agent-card__edited">{`Edited ${shortDate(a.updatedAt)}`}</p>
              </li>
            ))}
          </ul>
        )}
      </section>
      {creating && (
        <AgentDetailsDialog
          title="New agent"
          submit="Create agent"
          busySubmit="Creating…"
          initial={{ name: "", description: "", illustration: "agent" }}
          onClose={() => setCreating(false)}
          onSubmit={async (details) => {
            try {
              const { instructions, illustration: _, ...settings } = AGENT_DEFAULTS;
              const agent = await client.createAgent({ ...settings, instructions, ...details, knowledgeBaseIds: [] });
              navigate(paths.detail(agent.id), { state: { notice: "Agent created. Add instructions to shape its answers." } });
              return null;
            } catch (error) {
              return errorMessage(error);
            }
          }}
        />
      )}
    </main>
  );
}

// ---- Details dialog ------------------------------------------------------------------------------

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

// ---- Agent page ----------------------------------------------------------------------------------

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
          onSubmit={async (d) => {
            const failure = await update(d);
            if (failure === null) {
              setOpen(null);
              setStatus("Details saved.");
            }
            return failure;
          }}
        />
      )}
      {open === "instructions" && (
        <InstructionsDialog
          agent={agent}
          onClose={() => setOpen(null)}
          onSubmit={async (instructions, includeVyrRules) => {
            const failure = await update({ instructions, includeVyrRules });
            if (failure === null) {
              setOpen(null);
              setStatus("Instructions saved. The next answer uses them.");
            }
            return failure;
          }}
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

function InstructionsDialog({ agent, onClose, onSubmit }: { agent: Agent; onClose: () => void; onSubmit: (instructions: string, includeVyrRules: boolean) => Promise<string | null> }) {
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
    <Dialog title="Edit instructions" onClose={onClose} busy={busy} className="dialog--wide">
      <form onSubmit={submit}>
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
        <div className="dialog__actions">
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? "Saving…" : "Save instructions"}</button>
        </div>
      </form>
    </Dialog>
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

// ---- Context card and chooser --------------------------------------------------------------------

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
    <Dialog title="Choose knowledge bases" onClose={onClose} busy={busy}>
      <form onSubmit={submit}>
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
        <div className="dialog__actions">
          <Link to="/knowledge-base" onClick={onClose}>Manage knowledge bases</Link>
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy || excess > 0 || bases.state !== "ready"}>{busy ? "Saving…" : "Save knowledge bases"}</button>
        </div>
      </form>
    </Dialog>
  );
}

export default AgentsPage;
