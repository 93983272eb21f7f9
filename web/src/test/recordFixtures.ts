// Server records for the tests of the meetings, agents and knowledge-base pages.

export const summary = (over: Record<string, unknown> = {}) => ({
  id: "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
  title: null,
  notesTitle: null,
  status: "ended",
  notesStatus: "ready",
  agentId: null,
  agentName: null,
  startedAt: "2026-12-10T14:05:00.000Z",
  endedAt: "2026-12-10T14:47:00.000Z",
  turnCount: 3,
  vyrCount: 0,
  messageCount: 0,
  namedSpeakers: 0,
  notesRewrites: 0,
  ...over,
});

export const agentRecord = (over: Record<string, unknown> = {}) => ({
  id: "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d",
  name: "Interview coach",
  description: "Short answers.",
  illustration: "interview",
  templateId: null,
  knowledgeBaseIds: [],
  includeVyrRules: true,
  answerLength: "standard",
  answerLanguage: "auto",
  detectionMode: "auto",
  transcriptWindow: "30",
  createdAt: "2026-10-02T00:00:00.000Z",
  updatedAt: "2026-10-02T00:00:00.000Z",
  ...over,
});

export const BASE_ID = "5d1c2b3a-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
export const documentRecord = (over: Record<string, unknown> = {}) => ({
  id: "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b",
  knowledgeBaseId: BASE_ID,
  name: "pricing.md",
  kind: "md",
  byteSize: 2048,
  tokenCount: 500,
  chunkCount: 2,
  pageCount: null,
  status: "ready",
  failure: null,
  retryable: false,
  title: null,
  summary: null,
  createdAt: "2026-12-01T00:00:00Z",
  updatedAt: "2026-12-01T00:00:00Z",
  readyAt: null,
  ...over,
});
