import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { AgentPage, contextLine } from "./AgentPage";
import { AgentsClient, type AgentsClientValue } from "./agentsClient";
import { AgentsPage } from "./AgentsListPage";
import { parseAgent, serverAgentsApi, type Agent, type AgentBody, type AgentsApi } from "./agentModel";
import { parseKnowledgeBase, type KnowledgeBase } from "../knowledge/kbModel";
import { agentRecord } from "../test/recordFixtures";
import { FakeNative, settle } from "../test/fakeNative";

const AGENT = agentRecord().id;
const kb = (n: number, over: Record<string, unknown> = {}): KnowledgeBase =>
  parseKnowledgeBase({
    id: `5d1c2b3a-4e5f-4a6b-9c7d-${String(n).padStart(12, "0")}`,
    name: `Base ${n}`,
    description: "",
    documentCount: 2,
    readyCount: 2,
    processingCount: 0,
    failedCount: 0,
    tokenCount: 1000 * n,
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: "2026-12-01T00:00:00Z",
    ...over,
  })!;

/** An in-memory client whose updates wait until the test lets them through. */
function memoryClient(agent: Agent, bases: KnowledgeBase[]) {
  let current = agent;
  const updates: { changes: AgentBody; release: () => void }[] = [];
  const client: AgentsApi = {
    ...serverAgentsApi,
    listAgents: async () => ({ agents: [current], unreadable: 0 }),
    listTemplates: async () => [],
    getAgent: async () => current,
    updateAgent: (_id, changes) =>
      new Promise((resolve) => {
        updates.push({
          changes,
          release: () => {
            current = { ...current, ...(changes as Partial<Agent>) };
            resolve(current);
          },
        });
      }),
    listKnowledgeBases: async () => bases,
  };
  return { client, updates };
}

async function openAgent(client: AgentsApi) {
  const value: AgentsClientValue = { client, paths: { list: "/agents", detail: (id) => `/agents/${id}` } };
  render(
    <AgentsClient.Provider value={value}>
      <MemoryRouter initialEntries={[`/agents/${AGENT}`]}>
        <Routes>
          <Route path="/agents/:id" element={<AgentPage id={AGENT} />} />
        </Routes>
      </MemoryRouter>
    </AgentsClient.Provider>,
  );
  await act(settle);
}

async function openList(client: AgentsApi) {
  const value: AgentsClientValue = { client, paths: { list: "/agents", detail: (id) => `/agents/${id}` } };
  const shown = render(
    <AgentsClient.Provider value={value}>
      <MemoryRouter initialEntries={["/agents"]}>
        <AgentsPage />
      </MemoryRouter>
    </AgentsClient.Provider>,
  );
  await act(settle);
  return shown.container;
}

describe("agents page", () => {
  it("draws each agent's chosen picture on its card", async () => {
    const agents = [agentRecord(), agentRecord({ id: "9b2d4e6f-1a3c-4d5e-8f70-a1b2c3d4e5f6", name: "Sales call", illustration: "sales" })];
    const page = await openList({ ...serverAgentsApi, listAgents: async () => ({ agents: agents.map((a) => parseAgent(a)!), unreadable: 0 }), listTemplates: async () => [] });
    const cards = [...page.querySelectorAll(".agent-card")];
    expect(cards.map((c) => [c.querySelector("h3")?.textContent, c.querySelector("[data-illustration]")?.getAttribute("data-illustration")])).toEqual([
      ["Interview coach", "interview"],
      ["Sales call", "sales"],
    ]);
    expect(cards.every((c) => c.querySelector("[data-illustration] svg") !== null)).toBe(true);
  });

  // Through the server's own client: a record that breaks its rules is left out and said to be.
  describe("with records it cannot show", () => {
    afterEach(() => FakeNative.uninstall());
    it.each([
      ["one beside a readable one", [agentRecord(), { id: "not-an-agent" }], ["Interview coach"], "1 agent could not be shown: the server sent it in a form Olvarn can't read.", false],
      ["only unreadable ones", [{ id: 1 }, null], [], "2 agents could not be shown: the server sent them in a form Olvarn can't read.", false],
      ["all readable", [agentRecord()], ["Interview coach"], null, false],
    ] as const)("%s", async (_what, records, names, note, empty) => {
      new FakeNative().install().handle("api_request", (args) =>
        args.path === "/custom-agents" ? { status: 200, body: { agents: records } } : { status: 200, body: { templates: [] } },
      );
      const page = await openList(serverAgentsApi);
      expect([...page.querySelectorAll(".agent-card h3")].map((h) => h.textContent)).toEqual(names);
      expect(screen.queryByText(/could not be shown/)?.textContent ?? null).toBe(note);
      expect(screen.queryByText("No agents yet") !== null).toBe(empty);
    });
  });

  it("says with the built-in agent's mascot what sessions use while there are no agents", async () => {
    const page = await openList({ ...serverAgentsApi, listAgents: async () => ({ agents: [], unreadable: 0 }), listTemplates: async () => [] });
    const empty = within(page.querySelector<HTMLElement>(".empty")!);
    expect(empty.getByRole("heading", { level: 3, name: "No agents yet" })).toBeTruthy();
    expect(empty.getByText(/Until then, sessions use Olvarn/)).toBeTruthy();
    expect(page.querySelector(".empty img.mascot")?.getAttribute("src")).toMatch(/^\/brand\/mascot-[a-z]+-256\.webp$/);
  });
});

describe("agent page", () => {
  it("sends a settings change made during a save in the next pass, naming only its field", async () => {
    const { client, updates } = memoryClient(parseAgent(agentRecord({ instructions: "" }))!, []);
    await openAgent(client);
    const card = within(screen.getByRole("region", { name: "Settings" }));
    fireEvent.change(card.getByLabelText("Answer length"), { target: { value: "short" } });
    await act(settle);
    expect(updates.map((u) => u.changes)).toEqual([{ answerLength: "short" }]);
    fireEvent.change(card.getByLabelText("Transcript to send"), { target: { value: "60" } });
    await act(settle);
    expect(updates).toHaveLength(1);
    expect((card.getByLabelText("Transcript to send") as HTMLSelectElement).value).toBe("60");

    await act(async () => {
      updates[0]!.release();
      await settle();
    });
    expect(updates.map((u) => u.changes)).toEqual([{ answerLength: "short" }, { transcriptWindow: "60" }]);
    await act(async () => {
      updates[1]!.release();
      await settle();
    });
    expect(card.getByText("Transcript to send saved.")).toBeTruthy();
    expect((card.getByLabelText("Answer length") as HTMLSelectElement).value).toBe("short");
  });

  it("removing a knowledge base waits for a settings save already running", async () => {
    const bases = [kb(1), kb(2)];
    const { client, updates } = memoryClient(parseAgent(agentRecord({ knowledgeBaseIds: bases.map((b) => b.id) }))!, bases);
    await openAgent(client);
    fireEvent.change(screen.getByLabelText("Answer length"), { target: { value: "detailed" } });
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Remove Base 1 from this agent" }));
    await act(settle);
    expect(updates).toHaveLength(1);
    await act(async () => {
      updates[0]!.release();
      await settle();
    });
    expect(updates[1]!.changes).toEqual({ knowledgeBaseIds: [bases[1]!.id] });
    await act(async () => {
      updates[1]!.release();
      await settle();
    });
    expect(screen.getByText("Base 1 was removed from this agent.")).toBeTruthy();
  });

  it("disables unchecked knowledge bases once five are chosen", async () => {
    const bases = [1, 2, 3, 4, 5, 6].map((n) => kb(n));
    const { client } = memoryClient(parseAgent(agentRecord({ knowledgeBaseIds: bases.slice(0, 5).map((b) => b.id) }))!, bases);
    await openAgent(client);
    fireEvent.click(screen.getByRole("button", { name: "Add knowledge base" }));
    await act(settle);
    const dialog = within(screen.getByRole("dialog", { name: "Choose knowledge bases" }));
    const boxes = dialog.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([
      [true, false], [true, false], [true, false], [true, false], [true, false], [false, true],
    ]);
    expect(dialog.getByText("An agent can use up to 5 knowledge bases. Clear one to choose another.")).toBeTruthy();
    fireEvent.click(boxes[0]!);
    expect(boxes[5]!.disabled).toBe(false);
  });

  it("shows a stored window of 45 seconds as the last 30 seconds", async () => {
    const { client } = memoryClient(parseAgent(agentRecord({ transcriptWindow: "45" }))!, []);
    await openAgent(client);
    expect((screen.getByLabelText("Transcript to send") as HTMLSelectElement).value).toBe("30");
  });

  it.each([
    [[], "No knowledge attached. Answers use the call and the model's general knowledge."],
    [[kb(12)], "12,000 of 48,000 tokens. This agent gets all of it whole."],
    [[kb(30), kb(20)], "50,000 tokens, over the 48,000 budget. This agent gets the most relevant parts."],
    [[kb(1, { readyCount: 60 }), kb(2, { readyCount: 41 })], "3,000 tokens in more than 100 documents. This agent gets the most relevant parts."],
  ])("context line %#", (attached, line) => {
    expect(contextLine(attached)).toBe(line);
  });
});
