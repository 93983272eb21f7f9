// The agent list as the start dialog and the dashboard use it: GET "/custom-agents".

import { requestJson } from "./api";
import { isRecord, isUuidV4 } from "./validators";
import { TRANSCRIPT_WINDOW_CHOICES, type TranscriptWindowSeconds } from "./storage";

export type DetectionMode = "off" | "assist" | "auto";

export interface AgentSummary {
  id: string;
  name: string;
  description: string;
  detectionMode: DetectionMode;
  transcriptWindow: TranscriptWindowSeconds;
  knowledgeBaseIds: string[];
}

/** True for one of the three detection modes. */
export function isDetectionMode(value: unknown): value is DetectionMode {
  return value === "off" || value === "assist" || value === "auto";
}

export const DETECTION_CHIPS: Record<DetectionMode, string> = { off: "Detection off", assist: "Assist", auto: "Auto" };

/** One agent of a list, or null when a field breaks its rule. */
export function parseAgentSummary(value: unknown): AgentSummary | null {
  if (!isRecord(value) || !isUuidV4(value.id)) return null;
  if (typeof value.name !== "string" || value.name.trim() === "") return null;
  const mode = value.detectionMode;
  if (!isDetectionMode(mode)) return null;
  let kbs: string[] = [];
  if (value.knowledgeBaseIds !== undefined) {
    const ids = value.knowledgeBaseIds;
    if (!Array.isArray(ids) || ids.length > 5 || !ids.every(isUuidV4) || new Set(ids).size !== ids.length) return null;
    kbs = ids as string[];
  }
  const window = TRANSCRIPT_WINDOW_CHOICES.find((s) => String(s) === value.transcriptWindow) ?? 30;
  return {
    id: value.id,
    name: value.name,
    description: typeof value.description === "string" ? value.description : "",
    detectionMode: mode,
    transcriptWindow: window,
    knowledgeBaseIds: kbs,
  };
}

/** The user's agents; invalid items are dropped. */
export async function listAgents(): Promise<AgentSummary[]> {
  const reply = await requestJson("GET", "/custom-agents");
  const list = isRecord(reply) && Array.isArray(reply.agents) ? reply.agents : [];
  return list.map(parseAgentSummary).filter((a): a is AgentSummary => a !== null);
}

/** How many knowledge bases the user has. */
export async function countKnowledgeBases(): Promise<number> {
  const reply = await requestJson("GET", "/knowledge-bases");
  return isRecord(reply) && Array.isArray(reply.knowledgeBases) ? reply.knowledgeBases.length : 0;
}
