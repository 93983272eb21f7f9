import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { describe, expect, it } from "vitest";
import { authValue, fixedProviders, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";
import { PracticePage } from "./PracticePage";

// The commands the practice call must never send: listening, cards and chat stay in the page.
const CALL_COMMANDS = ["get_listening_status", "get_transcript", "set_transcription", "set_capture_source", "get_vyrs", "request_vyr", "set_vyr_mode", "set_session_agent", "send_chat", "stop_listening"];

function windowSide() {
  return new FakeNative()
    .install()
    .handle("set_window_mode", () => null)
    .handle("get_focus_shortcut_status", () => "hide")
    .handle("apply_capture_exclusion", () => true)
    .handle("get_window_controls", () => [true, 90]);
}

async function open(path: string, signedIn: boolean) {
  const Providers = fixedProviders(authValue(signedIn ? { session: user() } : {}));
  render(
    <MemoryRouter initialEntries={[{ pathname: path, state: { from: "/dashboard" } }]}>
      <Providers>
        <Routes>
          <Route path="/tutorial/:kind" element={<PracticePage />} />
          <Route path="/tutorials" element={<p>Tutorials page</p>} />
          <Route path="/dashboard" element={<p>Dashboard page</p>} />
        </Routes>
      </Providers>
    </MemoryRouter>,
  );
  for (let i = 0; i < 4; i++) await act(settle);
}

describe("practice page", () => {
  it("sends a signed-out user from the session practice to the tutorials", async () => {
    windowSide();
    await open("/tutorial/session", false);
    expect(screen.getByText("Tutorials page")).toBeTruthy();
  });

  it("gives a signed-out user TeleVyr with the sample script", async () => {
    const native = windowSide();
    await open("/tutorial/televyr", false);
    expect(screen.getByRole("region", { name: "TeleVyr workspace" })).toBeTruthy();
    // The sample script comes from the practice library, not the user's folder.
    await waitFor(() => expect(screen.getAllByText("What we need from you").length).toBeGreaterThan(0));
    expect(native.calls.filter((c) => c.cmd.startsWith("library_"))).toEqual([]);
    // The TeleVyr tour finds the workspace's own controls.
    const step = () => document.querySelector("[data-tour-tooltip]")?.getAttribute("data-tour-step");
    await waitFor(() => expect(step()).toBe("welcome"));
    for (const next of ["tab", "play", "controls"]) {
      fireEvent.click(screen.getByRole("button", { name: "Next" }));
      await waitFor(() => expect(step()).toBe(next));
    }
    expect(document.querySelector('[aria-label="Teleprompter controls"]')?.hasAttribute("data-tour-active")).toBe(true);
  });

  it("gives a signed-in user TeleVyr in the overlay's TeleVyr tab, and each step brings the tab back", async () => {
    const native = windowSide();
    await open("/tutorial/televyr", true);
    expect(screen.queryByRole("region", { name: "TeleVyr workspace" })).toBeNull();
    const overlay = document.querySelector('main.overlay[data-session-id="tutorial"]') as HTMLElement;
    expect(overlay).toBeTruthy();
    const tabPanel = () => overlay.querySelector(".overlay-panels--televyr") as HTMLElement | null;
    const televyrTab = () => screen.getByRole("tab", { name: /TeleVyr/ });
    // The overlay opens on TeleVyr with the practice library's sample script.
    await waitFor(() => expect(tabPanel()?.hidden).toBe(false));
    expect(televyrTab().getAttribute("aria-selected")).toBe("true");
    await waitFor(() => expect(within(tabPanel()!).getAllByText("What we need from you").length).toBeGreaterThan(0));
    expect(native.calls.filter((c) => c.cmd.startsWith("library_"))).toEqual([]);

    const step = () => document.querySelector("[data-tour-tooltip]")?.getAttribute("data-tour-step");
    await waitFor(() => expect(step()).toBe("welcome"));
    // The user wanders off to the assistant; the next step shows the TeleVyr tab again.
    fireEvent.click(screen.getByRole("tab", { name: /Olvarn/ }));
    expect(tabPanel()?.hidden).toBe(true);
    for (const next of ["tab", "play", "controls"]) {
      fireEvent.click(screen.getByRole("button", { name: "Next" }));
      await waitFor(() => expect(step()).toBe(next));
    }
    expect(televyrTab().getAttribute("aria-selected")).toBe("true");
    expect(tabPanel()?.hidden).toBe(false);
    expect(tabPanel()!.querySelector('[aria-label="Teleprompter controls"]')?.hasAttribute("data-tour-active")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Skip tour" }));
    expect(JSON.parse(localStorage.getItem("vyr.tours.u-1")!)).toContain("televyr");
  }, 30_000);

  it("plays the practice call in the real overlay without asking the native side to listen", async () => {
    const native = windowSide();
    await open("/tutorial/session", true);
    await waitFor(() => expect(document.querySelector("[data-tour-tooltip]")?.getAttribute("data-tour-step")).toBe("welcome"));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await waitFor(() => expect(document.querySelector("[data-tour-tooltip]")?.getAttribute("data-tour-step")).toBe("system-audio"));
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    // The step was waiting for exactly this, and moves on by itself.
    await waitFor(() => expect(document.querySelector("[data-tour-tooltip]")?.getAttribute("data-tour-step")).toBe("microphone"));
    expect(screen.getByRole("button", { name: "Transcribe system audio" }).getAttribute("aria-pressed")).toBe("true");
    await waitFor(() => expect(screen.getByText("Thanks for making time. We read the rollout plan and have a few questions.")).toBeTruthy());
    for (const cmd of CALL_COMMANDS) expect(native.callsOf(cmd)).toEqual([]);
    expect(native.callsOf("set_window_mode")[0]!.args).toEqual({ mode: "overlay" });
    fireEvent.click(screen.getByRole("button", { name: "Skip tour" }));
    expect(JSON.parse(localStorage.getItem("vyr.tours.u-1")!)).toEqual(["session"]);
    expect(document.querySelector("[data-tour-tooltip]")).toBeNull();
  });
});
