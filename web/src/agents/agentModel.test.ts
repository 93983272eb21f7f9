// @vitest-environment node
import { describe, expect, it } from "vitest";
import { agentRecord } from "../test/recordFixtures";
import { copyName, normaliseAgentBody, parseAgent, parseTemplate, validateAgent } from "./agentModel";


describe("agent records", () => {
  it.each([
    ["a stored window of 45 reads as 30", { transcriptWindow: "45" }, { transcriptWindow: "30" }],
    ["an unknown illustration reads as agent", { illustration: "robot" }, { illustration: "agent" }],
    ["missing knowledge bases read as none", { knowledgeBaseIds: undefined }, { knowledgeBaseIds: [] }],
    ["instructions are kept when sent", { instructions: "Be kind." }, { instructions: "Be kind." }],
  ])("%s", (_, over, expected) => {
    expect(parseAgent(agentRecord(over))).toMatchObject(expected);
  });

  it.each([
    ["a blank name", { name: " " }],
    ["six knowledge bases", { knowledgeBaseIds: Array.from({ length: 6 }, (_, i) => `3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4${i}`) }],
    ["a repeated knowledge base", { knowledgeBaseIds: ["3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c40", "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c40"] }],
    ["an unknown answer length", { answerLength: "huge" }],
    ["an unknown language", { answerLanguage: "xx" }],
    ["a rule switch that is not a boolean", { includeVyrRules: "yes" }],
  ])("refuses %s", (_, over) => {
    expect(parseAgent(agentRecord(over))).toBeNull();
  });

  it("checks template ids", () => {
    const t = { ...agentRecord(), id: "sales-call", instructions: "Sell." };
    expect(parseTemplate(t)).toMatchObject({ id: "sales-call", instructions: "Sell." });
    expect(parseTemplate({ ...t, id: "Sales" })).toBeNull();
    expect(parseTemplate({ ...t, id: "x".repeat(61) })).toBeNull();
  });
});

describe("agent validation", () => {
  it.each([
    [{ name: "  " }, { name: "Give the agent a name." }],
    [{ name: "x".repeat(61) }, { name: "Keep the name to 60 characters or fewer." }],
    [{ name: "a\tb" }, { name: "Remove line breaks and special characters from the name." }],
    [{ name: "Fine", description: "d".repeat(281) }, { description: "Keep the description to 280 characters or fewer." }],
    [{ description: "tabs\tand\r\nlines" }, {}],
    [{ description: "\u0001" }, { description: "Remove special characters from the description." }],
    [{ instructions: "i".repeat(8001) }, { instructions: "Keep the instructions to 8,000 characters or fewer." }],
    [{ instructions: "i\r\n".repeat(2667) }, {}],
    [{ instructions: "\u001b[0m" }, { instructions: "Remove special characters from the instructions." }],
    [{ instructions: " ", includeVyrRules: false }, { instructions: "Write instructions, or turn Include Olvarn's rules back on." }],
    [{ instructions: " ", includeVyrRules: true }, {}],
  ])("%j", (draft, problems) => {
    expect(validateAgent(draft)).toEqual(problems);
  });

  it.each([
    ["Board prep", "Board prep copy"],
    ["x".repeat(60), `${"x".repeat(55)} copy`],
    [`${"a".repeat(50)}     bcdefgh`, `${"a".repeat(50)} copy`],
    [`${"a".repeat(54)}😀z`, `${"a".repeat(54)} copy`],
  ])("copyName(%j)", (name, copy) => {
    expect(copyName(name)).toBe(copy);
    expect(copyName(name).length).toBeLessThanOrEqual(60);
  });

  it("normalises bodies before sending", () => {
    expect(normaliseAgentBody({ name: " A\r\n", description: "x\r\ny ", instructions: " keep\r\n " })).toEqual({ name: "A", description: "x\ny", instructions: " keep\n " });
  });
});
