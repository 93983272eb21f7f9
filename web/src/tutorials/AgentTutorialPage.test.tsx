import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { describe, expect, it } from "vitest";
import { authValue, fixedProviders, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";
import { namesWithoutLabel } from "../test/names";
import { contentKey } from "../components/AppShell";
import { AgentTutorialPage } from "./AgentTutorialPage";
import { CANDIDATE_ANSWER } from "./practiceEngine";

const shownStep = () => document.querySelector("[data-tour-tooltip]")?.getAttribute("data-tour-step");
const next = () => fireEvent.click(screen.getByRole("button", { name: "Next" }));

function Session() {
  const location = useLocation();
  return <pre data-testid="session-state">{JSON.stringify(location.state)}</pre>;
}

async function open(signedIn: boolean) {
  const Providers = fixedProviders(authValue(signedIn ? { session: user() } : {}));
  render(
    <MemoryRouter initialEntries={[{ pathname: "/tutorials/agents", state: { from: "/dashboard" } }]}>
      <Providers>
        <Routes>
          <Route path="/tutorials/agents/*" element={<AgentTutorialPage />} />
          <Route path="/tutorials" element={<p>Tutorials page</p>} />
          <Route path="/dashboard" element={<p>Dashboard page</p>} />
          <Route path="/tutorial/session" element={<Session />} />
        </Routes>
      </Providers>
    </MemoryRouter>,
  );
  for (let i = 0; i < 4; i++) await act(settle);
}

async function walkToTry() {
  await waitFor(() => expect(shownStep()).toBe("welcome"));
  next();
  await waitFor(() => expect(shownStep()).toBe("new"));
  next();
  await waitFor(() => expect(shownStep()).toBe("templates"));
  next();
  await waitFor(() => expect(shownStep()).toBe("use"));
  // The template cards and, on the copy, the title that opens its details are named as they show.
  expect(namesWithoutLabel(document.body)).toEqual([]);
  fireEvent.click(screen.getByRole("button", { name: /^Use Interviewee / }));
  // The copy opens on the tutorial's own path, and the tour goes on to its instructions.
  await waitFor(() => expect(shownStep()).toBe("instructions"));
  expect(screen.getByRole("button", { name: "Interviewee, edit name and description" }).textContent).toBe("Interviewee");
  expect(namesWithoutLabel(document.body)).toEqual([]);
  expect(screen.getByText(/I am the candidate in a job interview/)).toBeTruthy();
  next();
  await waitFor(() => expect(shownStep()).toBe("knowledge"));
  next();
  await waitFor(() => expect(shownStep()).toBe("settings"));
  next();
  await waitFor(() => expect(shownStep()).toBe("try"));
}

describe("agent tutorial", () => {
  it("sends a signed-out user to the tutorials", async () => {
    new FakeNative().install();
    await open(false);
    expect(screen.getByText("Tutorials page")).toBeTruthy();
  });

  it("walks the agents pages on the in-memory client and answers Try from the script", async () => {
    const native = new FakeNative().install();
    await open(true);
    await walkToTry();
    const box = screen.getByRole("textbox", { name: "Message this agent" });
    fireEvent.change(box, { target: { value: "Tell me about a project you led." } });
    fireEvent.keyDown(box, { key: "Enter" });
    // The finished answer moves the tour on by itself.
    await waitFor(() => expect(shownStep()).toBe("options"));
    expect(screen.getByText(CANDIDATE_ANSWER)).toBeTruthy();
    // Nothing went to the server client or the native chat.
    expect(native.calls.filter((c) => c.cmd.includes("chat") || c.cmd.startsWith("api_"))).toEqual([]);
    next();
    await waitFor(() => expect(shownStep()).toBe("session"));
    fireEvent.click(screen.getByRole("button", { name: "Try it in a session" }));
    await waitFor(() => expect(screen.getByTestId("session-state")).toBeTruthy());
    const state = JSON.parse(screen.getByTestId("session-state").textContent!);
    expect(state).toMatchObject({ from: "/dashboard", save: false, agent: { name: "Interviewee", detectionMode: "assist", transcriptWindow: 30 } });
    expect(JSON.parse(localStorage.getItem("vyr.tours.u-1")!)).toContain("custom-agent");
  });

  it("returns to where it came from on Done", async () => {
    new FakeNative().install();
    await open(true);
    await walkToTry();
    next();
    await waitFor(() => expect(shownStep()).toBe("options"));
    next();
    await waitFor(() => expect(shownStep()).toBe("session"));
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await waitFor(() => expect(screen.getByText("Dashboard page")).toBeTruthy());
  });

  it("keeps the page around the tutorial's own paths when the shell changes page", () => {
    // The shell starts its content afresh per page; the tutorial's agents pages must share one.
    expect(contentKey("/tutorials/agents")).toBe("/tutorials/agents");
    expect(contentKey("/tutorials/agents/00000000-0000-4000-8000-000000000001")).toBe("/tutorials/agents");
    expect(contentKey("/agents/00000000-0000-4000-8000-000000000001")).toBe("/agents/00000000-0000-4000-8000-000000000001");
    expect(contentKey("/tutorials")).toBe("/tutorials");
  });
});
