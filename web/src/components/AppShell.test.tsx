import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { describe, expect, it } from "vitest";
import { AppShell, navigationGroups } from "./AppShell";
import { StartTeleVyrDialog } from "./StartDialogs";
import { LibraryBackendContext } from "../library/backend";
import { createMemoryBackend } from "../library/memoryBackend";
import { hidingClaims, readText } from "../test/privacyClaims";
import { symbolCharacters } from "../test/glyphs";
import { DashboardPage, greeting } from "../pages/DashboardPage";
import { readSignedInHere, writeLastAgent } from "../lib/storage";
import { authValue, billingValue, fixedProviders, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";
import { waitForAuthStoresAfterAll } from "../test/authStores";

waitForAuthStoresAfterAll();

const AGENT = "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d";
const GONE = "9b2d4e6f-1a3c-4d5e-8f70-a1b2c3d4e5f6";

function Where() {
  const location = useLocation();
  return <div data-testid="where" data-state={JSON.stringify(location.state ?? null)}>{location.pathname}</div>;
}

function agentsTunnel() {
  return new FakeNative()
    .handle("api_request", (args) => {
      if (args.path === "/custom-agents") {
        return { status: 200, body: { agents: [{ id: AGENT, name: "Interview coach", description: "Short.", detectionMode: "auto", transcriptWindow: "60", knowledgeBaseIds: [GONE] }, { id: "bad" }] } };
      }
      if (args.path === "/knowledge-bases") return { status: 500, body: null };
      return { status: 404, body: null };
    })
    .handle("list_capture_sources", () => [{ id: "app-1", name: "Meet", playing: false }])
    .install();
}

async function renderShell(auth = authValue({ session: user() }), path = "/dashboard") {
  const Providers = fixedProviders(auth, billingValue());
  render(
    <MemoryRouter initialEntries={[path]}>
      <Providers>
        <Routes>
          <Route element={<AppShell />}>
            <Route path="/dashboard" element={<DashboardPage />} />
            <Route path="/settings" element={<p>settings</p>} />
            <Route path="/plan" element={<p>plan</p>} />
          </Route>
          <Route path="/session/:id" element={<p>session</p>} />
        </Routes>
        <Where />
      </Providers>
    </MemoryRouter>,
  );
  for (let i = 0; i < 4; i++) await act(settle);
}

describe("navigation", () => {
  it("shows only the signed-out entries and their groups without a session", () => {
    expect(navigationGroups(false).map((g) => [g.group, g.entries.map((e) => e.label)])).toEqual([
      ["TeleVyr", ["Manual notes", "Scripts"]],
      ["Account", ["Tutorials", "Patch notes", "Settings"]],
    ]);
    expect(navigationGroups(true)[0]?.entries.map((e) => e.label)).toEqual(["Dashboard", "Meetings"]);
  });

  it("goes to the plan on a plan link only when signed in", async () => {
    const native = new FakeNative().install();
    await renderShell(authValue(), "/settings");
    native.emit("vyr:open", { target: "plan" });
    await act(settle);
    expect(screen.getByTestId("where").textContent).toBe("/settings");
    expect(screen.getByRole("link", { name: "Sign in" })).toBeTruthy();
  });
});

describe("dashboard and the agent dialog", () => {
  it.each([
    [4, "Good morning", true],
    [11, "Good morning", false],
    [12, "Good afternoon", false],
    [17, "Good afternoon", false],
    [18, "Good evening", true],
  ])("at %i o'clock: %s, night %s", (hour, text, night) => {
    expect(greeting(hour)).toEqual({ text, night });
  });

  it("counts agents, fails the knowledge-base count on its own and starts sessions with new ids", async () => {
    agentsTunnel();
    writeLastAgent("u-1", GONE);
    await renderShell();
    expect(screen.getByText("Couldn't load your knowledge bases. Open Knowledge base to retry.")).toBeTruthy();
    expect(screen.getAllByText("1")[0]?.closest("a")?.getAttribute("href")).toBe("/agents");

    const ids: string[] = [];
    for (let round = 0; round < 2; round++) {
      fireEvent.click(screen.getByRole("button", { name: "Start session" }));
      await act(settle);
      await act(settle);
      const dialog = screen.getByRole("dialog", { name: "Choose an agent" });
      // The remembered agent no longer exists: the built-in agent is preselected.
      expect((within(dialog).getByDisplayValue("vyr") as HTMLInputElement).checked).toBe(true);
      expect(within(dialog).getByText("1 knowledge base")).toBeTruthy();
      if (round === 1) fireEvent.click(within(dialog).getByDisplayValue(AGENT));
      fireEvent.click(within(dialog).getByRole("button", { name: "Use this agent" }));
      await act(settle);
      const where = screen.getByTestId("where");
      expect(where.textContent).toMatch(/^\/session\/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      ids.push(where.textContent ?? "");
      const state = JSON.parse(where.dataset.state ?? "null");
      expect(state).toEqual(
        round === 0
          ? { agent: null, save: true, source: { kind: "system" }, script: null }
          : { agent: { id: AGENT, name: "Interview coach", detectionMode: "auto", transcriptWindow: 60 }, save: true, source: { kind: "system" }, script: null },
      );
      if (round === 0) {
        expect(localStorage.getItem("vyr.lastAgent.u-1")).toBe("vyr");
        // A second visit to the dashboard starts the next session.
        cleanup();
        await renderShell();
      }
    }
    expect(new Set(ids).size).toBe(2);
    expect(localStorage.getItem("vyr.lastAgent.u-1")).toBe(AGENT);
  });
});

describe("the dashboard's look", () => {
  it("draws its marks as icons, shows the built-in agent with its mascot and remembers the sign-in here", async () => {
    agentsTunnel();
    expect(readSignedInHere()).toBe(false);
    await renderShell();
    expect(readSignedInHere()).toBe(true);
    const main = screen.getByRole("main");
    expect(symbolCharacters(main)).toEqual([]);
    expect(main.querySelector(".dashboard__icon svg")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    for (let i = 0; i < 3; i++) await act(settle);
    const builtIn = (within(screen.getByRole("dialog", { name: "Choose an agent" })).getByDisplayValue("vyr") as HTMLInputElement).closest("label")!;
    expect(builtIn.querySelector("img.mascot")?.getAttribute("src")).toMatch(/^\/brand\/mascot-[a-z]+-256\.webp$/);
  });
});

describe("what the screens before a session say about screen share", () => {
  // The desktop's capture outcome is known only once a session runs, so these screens may not
  // promise that the overlay is kept out of screen share.
  it("the sidebar, the dashboard and the agent dialog with its script picker", async () => {
    agentsTunnel();
    const Providers = fixedProviders(authValue({ session: user() }), billingValue());
    render(
      <LibraryBackendContext.Provider value={createMemoryBackend({ scripts: { "pitch.md": "Hello" } })}>
        <MemoryRouter initialEntries={["/dashboard"]}>
          <Providers>
            <Routes>
              <Route element={<AppShell />}>
                <Route path="/dashboard" element={<DashboardPage />} />
              </Route>
            </Routes>
          </Providers>
        </MemoryRouter>
      </LibraryBackendContext.Provider>,
    );
    for (let i = 0; i < 4; i++) await act(settle);
    expect(screen.getByRole("complementary").textContent).toContain("Answers for the questions in your call");
    expect(hidingClaims(readText(document.body))).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Start with a script" }));
    for (let i = 0; i < 4; i++) await act(settle);
    const dialog = screen.getByRole("dialog", { name: "Choose an agent" });
    expect(within(dialog).getByRole("combobox", { name: "Script" })).toBeTruthy();
    expect(hidingClaims(readText(dialog))).toEqual([]);
  });

  it("the TeleVyr start dialog with its script picker", async () => {
    render(
      <LibraryBackendContext.Provider value={createMemoryBackend({ scripts: { "pitch.md": "Hello" } })}>
        <MemoryRouter>
          <StartTeleVyrDialog script={null} onClose={() => {}} />
        </MemoryRouter>
      </LibraryBackendContext.Provider>,
    );
    for (let i = 0; i < 4; i++) await act(settle);
    const dialog = screen.getByRole("dialog", { name: "Start TeleVyr" });
    expect(within(dialog).getByRole("option", { name: "pitch" })).toBeTruthy();
    expect(hidingClaims(readText(dialog))).toEqual([]);
  });
});
