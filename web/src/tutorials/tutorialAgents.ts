// The agent tutorial's agents client: the agents pages' seven operations, kept in memory. It
// offers only the Interviewee template, has no knowledge bases, and nothing reaches the server.

import { AGENT_DEFAULTS, normaliseAgentBody, type Agent, type AgentBody, type AgentsApi, type AgentTemplate } from "../agents/agentModel";
import { ApiError } from "../lib/api";

export const AGENT_GONE = "That agent no longer exists.";
export const TEMPLATE_GONE = "That template no longer exists.";

export const INTERVIEWEE: AgentTemplate = {
  id: "interviewee",
  name: "Interviewee",
  description: "Job interviews, from the candidate's side.",
  instructions:
    "I am the candidate in a job interview. Answer as me, in the first person, briefly and concretely. " +
    "Use one example from my experience where it helps, and end with the result it had.",
  illustration: "interview",
  includeVyrRules: true,
  answerLength: "short",
  answerLanguage: "auto",
  detectionMode: "assist",
  transcriptWindow: "30",
};

export function createTutorialAgentsClient(now: () => number = Date.now): AgentsApi {
  const agents = new Map<string, Agent>();
  let made = 0;
  const stamp = () => new Date(now()).toISOString();
  const find = (id: string) => {
    const agent = agents.get(id);
    if (!agent) throw new ApiError(AGENT_GONE, 404);
    return agent;
  };
  return {
    async listAgents() {
      // Newest first, without instructions; the order of making breaks ties within a millisecond.
      const listed = [...agents.values()]
        .reverse()
        .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0))
        .map((a) => ({ ...a, instructions: null }));
      return { agents: listed, unreadable: 0 };
    },
    async listTemplates() {
      return [{ ...INTERVIEWEE }];
    },
    async getAgent(id) {
      return { ...find(id) };
    },
    async createAgent(raw: AgentBody) {
      const body = normaliseAgentBody(raw);
      made += 1;
      const at = stamp();
      const id = `00000000-0000-4000-8000-${String(made).padStart(12, "0")}`;
      let agent: Agent;
      if (body.templateId !== undefined) {
        if (body.templateId !== INTERVIEWEE.id) throw new ApiError(TEMPLATE_GONE, 404);
        const { id: templateId, ...settings } = INTERVIEWEE;
        agent = { ...settings, id, templateId, knowledgeBaseIds: [], createdAt: at, updatedAt: at };
      } else {
        const { templateId: _none, ...fields } = body;
        agent = { ...AGENT_DEFAULTS, name: "", description: "", ...fields, knowledgeBaseIds: [], id, templateId: null, createdAt: at, updatedAt: at };
      }
      agents.set(id, agent);
      return { ...agent };
    },
    async updateAgent(id, raw) {
      const { templateId: _ignored, ...changes } = normaliseAgentBody(raw);
      const agent: Agent = { ...find(id), ...changes, knowledgeBaseIds: [], updatedAt: stamp() };
      agents.set(id, agent);
      return { ...agent };
    },
    async deleteAgent(id) {
      find(id);
      agents.delete(id);
    },
    async listKnowledgeBases() {
      return [];
    },
  };
}
