// Agents as the server keeps them: the full record, templates, the seven requests and the checks.
//
//   const agent = await agentsApi.getAgent(id);
//   const problems = validateAgent(draft);            // {} when every field is fine

import { ApiError, UNEXPECTED, isLineText, isMultilineText, normaliseLineEndings, requestJson } from "../lib/api";
import { parseAgentSummary, type AgentSummary } from "../lib/agents";
import { isRecord } from "../lib/validators";
import { listKnowledgeBases, type KnowledgeBase } from "../knowledge/kbModel";
export { plural } from "../knowledge/kbModel";

export { DETECTION_CHIPS } from "../lib/agents";
export type { DetectionMode } from "../lib/agents";

export const ILLUSTRATIONS = ["agent", "interview", "code", "sales", "support", "checklist", "research", "teaching"] as const;
export type Illustration = (typeof ILLUSTRATIONS)[number];
export const ILLUSTRATION_LABELS: Record<Illustration, string> = {
  agent: "Agent",
  interview: "Interview",
  code: "Tech",
  sales: "Sales",
  support: "Support",
  checklist: "Check-in",
  research: "Research",
  teaching: "Teaching",
};

export type AnswerLength = "short" | "standard" | "detailed";
export type TranscriptWindow = "10" | "20" | "30" | "60" | "120" | "180";

export interface Option<T extends string> {
  value: T;
  label: string;
  hint?: string;
}

export const ANSWER_LENGTHS: readonly Option<AnswerLength>[] = [
  { value: "short", label: "Short", hint: "One or two short sentences." },
  { value: "standard", label: "Standard", hint: "A short answer, then a few bullets when they help." },
  { value: "detailed", label: "Detailed", hint: "A short answer, then a fuller explanation." },
];

export const ANSWER_LANGUAGES: readonly Option<string>[] = [
  ["auto", "Match the call"], ["en", "English"], ["fil", "Filipino (Tagalog)"], ["es", "Spanish"], ["fr", "French"],
  ["de", "German"], ["pt", "Portuguese"], ["it", "Italian"], ["nl", "Dutch"], ["ja", "Japanese"], ["ko", "Korean"],
  ["zh", "Chinese (Simplified)"], ["id", "Indonesian"], ["vi", "Vietnamese"], ["th", "Thai"], ["hi", "Hindi"], ["ar", "Arabic"],
].map(([value, label]) => ({ value: value!, label: label! }));

export const DETECTION_MODES: readonly Option<"off" | "assist" | "auto">[] = [
  { value: "off", label: "Off", hint: "Olvarn doesn't look for questions. The Answer shortcut still asks for an answer." },
  { value: "assist", label: "Assist", hint: "Olvarn shows questions from the call for you to answer." },
  { value: "auto", label: "Auto", hint: "Olvarn shows questions from the call and suggests answers." },
];

export const TRANSCRIPT_WINDOWS: readonly Option<TranscriptWindow>[] = [
  { value: "10", label: "Last 10 seconds", hint: "Only the latest exchange." },
  { value: "20", label: "Last 20 seconds", hint: "The latest exchange and a little before it." },
  { value: "30", label: "Last 30 seconds", hint: "Enough to catch a question that started earlier." },
  { value: "60", label: "Last 1 minute", hint: "Include the last minute of the call." },
  { value: "120", label: "Last 2 minutes", hint: "Include a longer exchange from the call." },
  { value: "180", label: "Last 3 minutes", hint: "Include up to three minutes, within the transcript size limit." },
];

export interface AgentSettings {
  includeVyrRules: boolean;
  answerLength: AnswerLength;
  answerLanguage: string;
  detectionMode: "off" | "assist" | "auto";
  transcriptWindow: TranscriptWindow;
}

export interface Agent extends AgentSettings {
  id: string;
  name: string;
  description: string;
  illustration: Illustration;
  templateId: string | null;
  knowledgeBaseIds: string[];
  createdAt: string;
  updatedAt: string;
  instructions: string | null;
}

export interface AgentTemplate extends AgentSettings {
  id: string;
  name: string;
  description: string;
  instructions: string;
  illustration: Illustration;
}

export const AGENT_DEFAULTS: AgentSettings & { instructions: string; illustration: Illustration } = {
  includeVyrRules: true,
  answerLength: "standard",
  answerLanguage: "auto",
  detectionMode: "assist",
  transcriptWindow: "30",
  instructions: "",
  illustration: "agent",
};

export const MAX_AGENT_NAME = 60;
export const MAX_AGENT_DESCRIPTION = 280;
export const MAX_AGENT_INSTRUCTIONS = 8000;
export const MAX_AGENT_KBS = 5;

const illustration = (v: unknown): Illustration => (ILLUSTRATIONS.includes(v as Illustration) ? (v as Illustration) : "agent");

function parseSettings(value: Record<string, unknown>): AgentSettings | null {
  if (typeof value.includeVyrRules !== "boolean") return null;
  if (!ANSWER_LENGTHS.some((o) => o.value === value.answerLength)) return null;
  if (!ANSWER_LANGUAGES.some((o) => o.value === value.answerLanguage)) return null;
  if (value.detectionMode !== "off" && value.detectionMode !== "assist" && value.detectionMode !== "auto") return null;
  const window = TRANSCRIPT_WINDOWS.find((o) => o.value === value.transcriptWindow)?.value ?? "30";
  return {
    includeVyrRules: value.includeVyrRules,
    answerLength: value.answerLength as AnswerLength,
    answerLanguage: value.answerLanguage as string,
    detectionMode: value.detectionMode,
    transcriptWindow: window,
  };
}

/** A full agent record; null when a field breaks its rule. */
export function parseAgent(value: unknown): Agent | null {
  const summary: AgentSummary | null = parseAgentSummary(value);
  if (!summary || !isRecord(value)) return null;
  const settings = parseSettings(value);
  if (!settings || typeof value.createdAt !== "string" || typeof value.updatedAt !== "string") return null;
  const templateId = value.templateId === null || value.templateId === undefined ? null : typeof value.templateId === "string" ? value.templateId : undefined;
  if (templateId === undefined) return null;
  return {
    ...settings,
    id: summary.id,
    name: summary.name,
    description: summary.description,
    illustration: illustration(value.illustration),
    templateId,
    knowledgeBaseIds: summary.knowledgeBaseIds,
    createdAt: value.createdAt,
    updatedAt: value.updatedAt,
    instructions: typeof value.instructions === "string" ? value.instructions : null,
  };
}

const TEMPLATE_ID = /^[a-z0-9-]{1,60}$/;

export function parseTemplate(value: unknown): AgentTemplate | null {
  if (!isRecord(value) || typeof value.id !== "string" || !TEMPLATE_ID.test(value.id)) return null;
  if (typeof value.name !== "string" || value.name.trim() === "") return null;
  const settings = parseSettings(value);
  if (!settings) return null;
  return {
    ...settings,
    id: value.id,
    name: value.name,
    description: typeof value.description === "string" ? value.description : "",
    instructions: typeof value.instructions === "string" ? value.instructions : "",
    illustration: illustration(value.illustration),
  };
}

// ---- Requests ------------------------------------------------------------------------------------

export type AgentBody = Partial<Omit<Agent, "id" | "createdAt" | "updatedAt" | "templateId">> & { templateId?: string };

/** Line endings to "\n"; name and description trimmed too. */
export function normaliseAgentBody(body: AgentBody): AgentBody {
  const out: AgentBody = { ...body };
  if (out.name !== undefined) out.name = normaliseLineEndings(out.name).trim();
  if (out.description !== undefined) out.description = normaliseLineEndings(out.description).trim();
  if (typeof out.instructions === "string") out.instructions = normaliseLineEndings(out.instructions);
  return out;
}

function oneAgent(reply: unknown): Agent {
  const agent = isRecord(reply) ? parseAgent(reply.agent) : null;
  if (!agent) throw new ApiError(UNEXPECTED);
  return agent;
}

export interface AgentsApi {
  /** The user's agents, and how many records of the list broke their rules and were left out. */
  listAgents(): Promise<{ agents: Agent[]; unreadable: number }>;
  listTemplates(): Promise<AgentTemplate[]>;
  getAgent(id: string): Promise<Agent>;
  createAgent(body: AgentBody): Promise<Agent>;
  updateAgent(id: string, changes: AgentBody): Promise<Agent>;
  deleteAgent(id: string): Promise<void>;
  listKnowledgeBases(): Promise<KnowledgeBase[]>;
}

export const serverAgentsApi: AgentsApi = {
  async listAgents() {
    const reply = await requestJson("GET", "/custom-agents");
    if (!isRecord(reply) || !Array.isArray(reply.agents)) throw new ApiError(UNEXPECTED);
    const agents = reply.agents.map(parseAgent).filter((a): a is Agent => a !== null);
    return { agents, unreadable: reply.agents.length - agents.length };
  },
  async listTemplates() {
    const reply = await requestJson("GET", "/custom-agents/templates");
    if (!isRecord(reply) || !Array.isArray(reply.templates)) throw new ApiError(UNEXPECTED);
    return reply.templates.map(parseTemplate).filter((t): t is AgentTemplate => t !== null);
  },
  async getAgent(id) {
    return oneAgent(await requestJson("GET", `/custom-agents/${id}`));
  },
  async createAgent(body) {
    return oneAgent(await requestJson("POST", "/custom-agents", normaliseAgentBody(body)));
  },
  async updateAgent(id, changes) {
    return oneAgent(await requestJson("PATCH", `/custom-agents/${id}`, normaliseAgentBody(changes)));
  },
  async deleteAgent(id) {
    await requestJson("DELETE", `/custom-agents/${id}`);
  },
  listKnowledgeBases,
};

// ---- Checks and names ----------------------------------------------------------------------------

export interface AgentDraft {
  name?: string;
  description?: string;
  instructions?: string;
  includeVyrRules?: boolean;
}

/** The first problem of each field given; an empty object when all are fine. */
export function validateAgent(draft: AgentDraft): Partial<Record<"name" | "description" | "instructions", string>> {
  const out: Partial<Record<"name" | "description" | "instructions", string>> = {};
  if (draft.name !== undefined) {
    const name = normaliseLineEndings(draft.name).trim();
    if (name === "") out.name = "Give the agent a name.";
    else if (name.length > MAX_AGENT_NAME) out.name = "Keep the name to 60 characters or fewer.";
    else if (!isLineText(name)) out.name = "Remove line breaks and special characters from the name.";
  }
  if (draft.description !== undefined) {
    const d = normaliseLineEndings(draft.description).trim();
    if (d.length > MAX_AGENT_DESCRIPTION) out.description = "Keep the description to 280 characters or fewer.";
    else if (!isMultilineText(d)) out.description = "Remove special characters from the description.";
  }
  if (draft.instructions !== undefined) {
    const i = normaliseLineEndings(draft.instructions);
    if (i.length > MAX_AGENT_INSTRUCTIONS) out.instructions = "Keep the instructions to 8,000 characters or fewer.";
    else if (!isMultilineText(i)) out.instructions = "Remove special characters from the instructions.";
    else if (i.trim() === "" && draft.includeVyrRules === false) out.instructions = "Write instructions, or turn Include Olvarn's rules back on.";
  }
  return out;
}

/** The first 55 characters (never half a surrogate pair), trimmed at the end, then " copy". */
export function copyName(name: string): string {
  let end = Math.min(55, name.length);
  const last = name.charCodeAt(end - 1);
  if (end < name.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${name.slice(0, end).trimEnd()} copy`;
}

export const tokens = (n: number) => `${n.toLocaleString("en-US")} ${n === 1 ? "token" : "tokens"}`;
