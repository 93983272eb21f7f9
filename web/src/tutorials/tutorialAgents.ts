// The agent tutorial's agents client: the same seven operations as the server's, kept in memory.
// It offers only the Interviewee template, has no knowledge bases, and nothing reaches the server.

import { ApiError, normaliseLineEndings } from "../lib/api";

export type AnswerLength = "short" | "standard" | "detailed";
export type TutorialDetection = "off" | "assist" | "auto";

export interface TutorialAgent {
  id: string;
  name: string;
  description: string;
  illustration: string;
  templateId: string | null;
  knowledgeBaseIds: string[];
  includeVyrRules: boolean;
  answerLength: AnswerLength;
  answerLanguage: string;
  detectionMode: TutorialDetection;
  transcriptWindow: string;
  createdAt: string;
  updatedAt: string;
  instructions?: string;
}

export interface TutorialTemplate {
  id: string;
  name: string;
  description: string;
  instructions: string;
  illustration: string;
  includeVyrRules: boolean;
  answerLength: AnswerLength;
  answerLanguage: string;
  detectionMode: TutorialDetection;
  transcriptWindow: string;
}

export type AgentChanges = Partial<Omit<TutorialAgent, "id" | "createdAt" | "updatedAt" | "templateId">>;

export const AGENT_GONE = "That agent no longer exists.";
export const TEMPLATE_GONE = "That template no longer exists.";

export const INTERVIEWEE: TutorialTemplate = {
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

const DEFAULTS = {
  description: "",
  illustration: "agent",
  knowledgeBaseIds: [] as string[],
  includeVyrRules: true,
  answerLength: "standard" as AnswerLength,
  answerLanguage: "auto",
  detectionMode: "assist" as TutorialDetection,
  transcriptWindow: "30",
  instructions: "",
};

export interface TutorialAgentsClient {
  listAgents(): Promise<TutorialAgent[]>;
  listTemplates(): Promise<TutorialTemplate[]>;
  getAgent(id: string): Promise<TutorialAgent>;
  createAgent(body: { templateId: string } | (AgentChanges & { name: string })): Promise<TutorialAgent>;
  updateAgent(id: string, changes: AgentChanges): Promise<TutorialAgent>;
  deleteAgent(id: string): Promise<void>;
  listKnowledgeBases(): Promise<never[]>;
}

export function createTutorialAgentsClient(now: () => number = Date.now): TutorialAgentsClient {
  const agents = new Map<string, TutorialAgent>();
  let made = 0;
  const stamp = () => new Date(now()).toISOString();
  const find = (id: string) => {
    const agent = agents.get(id);
    if (!agent) throw new ApiError(AGENT_GONE, 404);
    return agent;
  };
  const tidy = (changes: AgentChanges): AgentChanges => {
    const out = { ...changes };
    if (out.name !== undefined) out.name = normaliseLineEndings(out.name).trim();
    if (out.description !== undefined) out.description = normaliseLineEndings(out.description).trim();
    if (out.instructions !== undefined) out.instructions = normaliseLineEndings(out.instructions);
    return out;
  };
  const withoutInstructions = (agent: TutorialAgent): TutorialAgent => {
    const copy = { ...agent };
    delete copy.instructions;
    return copy;
  };
  return {
    async listAgents() {
      // Newest first; the order of making breaks ties within one millisecond.
      return [...agents.values()].reverse().sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0)).map(withoutInstructions);
    },
    async listTemplates() {
      return [{ ...INTERVIEWEE }];
    },
    async getAgent(id) {
      return { ...find(id) };
    },
    async createAgent(body) {
      made += 1;
      const at = stamp();
      const id = `00000000-0000-4000-8000-${String(made).padStart(12, "0")}`;
      let agent: TutorialAgent;
      if ("templateId" in body) {
        if (body.templateId !== INTERVIEWEE.id) throw new ApiError(TEMPLATE_GONE, 404);
        const { id: templateId, ...settings } = INTERVIEWEE;
        agent = { ...DEFAULTS, ...settings, id, templateId, createdAt: at, updatedAt: at };
      } else {
        agent = { ...DEFAULTS, ...tidy(body), name: tidy(body).name ?? "", knowledgeBaseIds: [], id, templateId: null, createdAt: at, updatedAt: at };
      }
      agents.set(id, agent);
      return { ...agent };
    },
    async updateAgent(id, changes) {
      const agent = { ...find(id), ...tidy(changes), knowledgeBaseIds: [], updatedAt: stamp() };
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
