// The Agents page ("/agents"): the templates to start from, the user's agents and the new-agent dialog.

import { useEffect, useState } from "react";
import { Link, useNavigate } from "react-router";
import { errorMessage } from "../lib/api";
import { FailedState, StatusLine, UnreadableNote, shortDate, useNavigationNotice } from "../components/PageParts";
import { Mascot } from "../components/Mascot";
import { AGENT_DEFAULTS, DETECTION_CHIPS, plural, type Agent, type AgentTemplate } from "./agentModel";
import { AgentDetailsDialog } from "./AgentDialogs";
import { AgentIllustration } from "./AgentIllustration";
import { useAgentsClient, type Listing } from "./agentsClient";
import "./agents.css";

export function AgentsPage() {
  const { client, paths } = useAgentsClient();
  const navigate = useNavigate();
  const [status, setStatus] = useNavigationNotice();
  const [agents, setAgents] = useState<Listing<Agent>>({ state: "loading" });
  const [unreadable, setUnreadable] = useState(0);
  const [templates, setTemplates] = useState<AgentTemplate[]>([]);
  const [using, setUsing] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const load = () => {
    setAgents({ state: "loading" });
    client.listAgents().then(
      ({ agents: items, unreadable: left }) => {
        setUnreadable(left);
        setAgents({ state: "ready", items });
      },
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
        {agents.state === "ready" && <UnreadableNote count={unreadable} one="agent" many="agents" />}
        {agents.state === "ready" && agents.items.length === 0 && unreadable === 0 && (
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

export default AgentsPage;
