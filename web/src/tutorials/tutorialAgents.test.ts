// @vitest-environment node
import { describe, expect, it } from "vitest";
import { ApiError } from "../lib/api";
import { AGENT_GONE, createTutorialAgentsClient, INTERVIEWEE, TEMPLATE_GONE } from "./tutorialAgents";

describe("tutorial agents client", () => {
  it("makes a copy of the one template and lists agents newest first without instructions", async () => {
    let clock = Date.UTC(2026, 11, 1);
    const client = createTutorialAgentsClient(() => clock);
    expect((await client.listTemplates()).map((t) => t.id)).toEqual(["interviewee"]);
    const copy = await client.createAgent({ templateId: "interviewee" });
    expect(copy).toMatchObject({
      name: "Interviewee",
      templateId: "interviewee",
      illustration: "interview",
      answerLength: "short",
      answerLanguage: "auto",
      detectionMode: "assist",
      transcriptWindow: "30",
      includeVyrRules: true,
      instructions: INTERVIEWEE.instructions,
      knowledgeBaseIds: [],
    });
    clock += 1000;
    const blank = await client.createAgent({ name: "  Sales\r\ncoach  ", description: "a\r\nb" });
    expect(blank).toMatchObject({ name: "Sales\ncoach", description: "a\nb", templateId: null, answerLength: "standard", instructions: "" });
    const { agents: list, unreadable } = await client.listAgents();
    expect(unreadable).toBe(0);
    expect(list.map((a) => a.id)).toEqual([blank.id, copy.id]);
    expect(list.every((a) => a.instructions === null)).toBe(true);
    expect((await client.getAgent(copy.id)).instructions).toBe(INTERVIEWEE.instructions);
    expect(await client.listKnowledgeBases()).toEqual([]);
  });

  it("updates and deletes in memory, and answers 404 for what is gone", async () => {
    const client = createTutorialAgentsClient();
    const agent = await client.createAgent({ templateId: "interviewee" });
    const changed = await client.updateAgent(agent.id, { name: "Me, interviewing", detectionMode: "auto", knowledgeBaseIds: ["x"] });
    expect([changed.name, changed.detectionMode, changed.knowledgeBaseIds]).toEqual(["Me, interviewing", "auto", []]);
    await client.deleteAgent(agent.id);
    for (const act of [() => client.getAgent(agent.id), () => client.updateAgent(agent.id, {}), () => client.deleteAgent(agent.id)]) {
      const error = await act().catch((e: unknown) => e);
      expect(error).toBeInstanceOf(ApiError);
      expect([(error as ApiError).message, (error as ApiError).status]).toEqual([AGENT_GONE, 404]);
    }
    const missing = (await client.createAgent({ templateId: "sales" }).catch((e: unknown) => e)) as ApiError;
    expect([missing.message, missing.status]).toEqual([TEMPLATE_GONE, 404]);
  });
});
