import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler, useState, type ComponentProps, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { MemoryRouter, Route, Routes } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppShell } from "../components/AppShell";
import { MEETING_LOST_TEXT } from "../components/MeetingLostNotice";
import { AuthContextProvider, type AccountSession } from "../lib/auth";
import { authClient } from "../lib/authClient";
import { BillingContextProvider } from "../lib/billingAccount";
import { invoke } from "../lib/bridge";
import { endSessionAndQuit } from "../lib/startSession";
import { SessionRoute } from "../pages/SessionRoute";
import { WelcomePage } from "../pages/WelcomePage";
import { authValue, billingValue, user } from "../test/accounts";
import { waitForAuthStoresAfterAll } from "../test/authStores";
import { FakeNative, settle } from "../test/fakeNative";
import { overlayChatStore } from "./chatStore";
import { SessionOverlay, type SessionOverlayProps } from "./SessionOverlay";
import { viewForKey, type ViewTab } from "../televyr/overlayTab";
import { vyrRecord } from "../test/vyrFixtures";

waitForAuthStoresAfterAll();

// Every answer the page draws, by its text, while the real view still draws it.
const markdownRenders = vi.hoisted(() => [] as string[]);
vi.mock("../components/MarkdownView", async (importOriginal) => {
  const real = await importOriginal<typeof import("../components/MarkdownView")>();
  return {
    ...real,
    MarkdownView: (p: ComponentProps<typeof real.MarkdownView>) => {
      markdownRenders.push(p.text);
      return <real.MarkdownView {...p} />;
    },
  };
});

// Each render of the page itself: it calls its panels hook once per render.
const pageRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("./usePanels", async (importOriginal) => {
  const real = await importOriginal<typeof import("./usePanels")>();
  return {
    ...real,
    usePanels: (...args: Parameters<typeof real.usePanels>) => {
      pageRenders.count += 1;
      return real.usePanels(...args);
    },
  };
});

const SESSION = "0b5c3f57-1d5f-4f8e-9a53-2f8a8e7b9d10";

function listeningStatus(revision: number, over: Record<string, unknown> = {}) {
  return {
    state: "listening",
    revision,
    transcribe: { them: true, you: false },
    channels: { them: { state: "streaming", dropsCount: 0 }, you: { state: "idle", dropsCount: 0 } },
    aec: true,
    source: { kind: "system" },
    ...over,
  };
}

function nativeSide() {
  const native = new FakeNative().install();
  native
    .handle("set_window_mode", () => null)
    .handle("get_focus_shortcut_status", () => "hide")
    .handle("apply_capture_exclusion", () => true)
    .handle("plugin:window|is_focused", () => true)
    .handle("get_window_controls", () => [true, 90])
    .handle("get_listening_status", () => ({ state: "idle", revision: 0 }))
    .handle("get_transcript", () => [])
    .handle("get_vyrs", () => ({ vyrs: [], status: { state: "ready", detectionMode: "assist" } }))
    .handle("set_session_agent", () => ({ state: "ready", detectionMode: "assist" }))
    .handle("set_capture_source", () => ({ state: "idle", revision: 1 }))
    .handle("set_meeting", () => ({ saving: true, trouble: null }))
    .handle("set_transcription", () => listeningStatus(2))
    .handle("request_vyr", () => "accepted")
    .handle("dismiss_vyr", () => null)
    .handle("stop_listening", () => null);
  return native;
}

// A suggested card as the native side sends it; `over` may also hold fields a card never has.
function vyr(revision: number, over: Record<string, unknown> = {}) {
  return {
    ...vyrRecord({
      revision,
      status: "suggested",
      question: "How much does the plan cost?",
      triggerTurnIds: ["them-1-1"],
      questionEndMs: 900,
      createdAtMs: Date.now(),
      emittedAtMs: Date.now(),
    }),
    ...over,
  };
}

const props: SessionOverlayProps = {
  sessionId: SESSION,
  save: true,
  agent: null,
  source: { kind: "system" },
  account: { name: "Ada", email: "ada@example.com" },
  quits: true,
  actionError: null,
  onSaveChange: () => {},
  onEnd: () => {},
};

async function mount(over: Partial<SessionOverlayProps> = {}) {
  const view = render(<SessionOverlay {...props} {...over} />);
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await settle();
  });
  return view;
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 4; i += 1) await settle();
  });
}

// Whole-page tests: a loaded CI machine may take several seconds for one of them.
beforeEach(() => overlayChatStore.reset());

describe("session overlay", () => {
  it("enters overlay mode, hands over agent, source and saving, and leaves cleanly", async () => {
    const native = nativeSide();
    const view = await mount({ source: { kind: "app", id: "org.meet", name: "Meet" } });
    expect(document.documentElement.classList.contains("overlay-window")).toBe(true);
    expect(native.callsOf("set_window_mode")[0]!.args).toEqual({ mode: "overlay" });
    expect(native.callsOf("set_session_agent")[0]!.args).toEqual({ agentId: null, detectionMode: null });
    expect(native.callsOf("set_capture_source")[0]!.args).toEqual({ appId: "org.meet" });
    expect(native.callsOf("set_meeting")[0]!.args).toEqual({ sessionId: SESSION, agentId: null });
    view.unmount();
    await settle();
    expect(native.callsOf("stop_listening")).toHaveLength(1);
    expect(native.callsOf("set_window_mode")[1]!.args).toEqual({ mode: "main" });
    expect(document.documentElement.classList.contains("overlay-window")).toBe(false);
  });

  it("keeps the view being collapsed on screen and inert through the closing animation, for either view", async () => {
    nativeSide();
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }));
    await mount();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
      const seen = (selector: string) => {
        const area = document.querySelector<HTMLElement>(selector);
        return area === null || area.hidden ? "gone" : area.hasAttribute("inert") ? "closing" : "shown";
      };
      const views = [
        [".overlay-panels:not(.overlay-panels--televyr)", "Olvarn"],
        [".overlay-panels--televyr", "TeleVyr"],
      ] as const;
      for (const [selector, tab] of views) {
        fireEvent.click(screen.getByRole("tab", { name: tab }));
        expect(seen(selector)).toBe("shown");
        fireEvent.click(screen.getByRole("button", { name: "Hide panels" }));
        expect(seen(selector)).toBe("closing");
        wait(259);
        expect(seen(selector)).toBe("closing");
        wait(1);
        expect(seen(selector)).toBe("gone");
        fireEvent.click(screen.getByRole("button", { name: "Show panels" }));
        expect(seen(selector)).toBe("shown");
        wait(200);
      }
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it("follows the shell's focus events: indicator, outline, hint and a capture check on each gain", async () => {
    const native = nativeSide();
    const view = await mount();
    const main = view.container.querySelector("main.overlay")!;
    expect(screen.getByTestId("focus-state").textContent).toBe("Focused");
    expect(main.classList.contains("overlay--focused")).toBe(true);
    const checks = native.callsOf("apply_capture_exclusion").length;
    act(() => native.emit("window://focus-changed", false));
    expect(screen.getByTestId("focus-state").textContent).toBe("Unfocused");
    expect(main.classList.contains("overlay--focused")).toBe(false);
    expect(view.container.textContent).toContain("to focus Olvarn · Clicks pass through until then");
    act(() => native.emit("window://focus-changed", true));
    await flush();
    expect(screen.getByTestId("focus-state").textContent).toBe("Focused");
    expect(native.callsOf("apply_capture_exclusion")).toHaveLength(checks + 1);
  });

  it("shows a focus tracking failure as an alert and in the indicator", async () => {
    const native = nativeSide();
    native.handle("plugin:window|is_focused", () => {
      throw "The window is gone.";
    });
    const view = await mount();
    expect(screen.getByTestId("focus-state").textContent).toBe("Focus unavailable");
    expect(view.container.textContent).toContain("Focus tracking is unavailable: The window is gone.");
    act(() => native.emit("window://focus-changed", true));
    expect(screen.getByTestId("focus-state").textContent).toBe("Focus unavailable");
  });

  it("says so when the desktop cannot keep the overlay out of other programs' captures", async () => {
    const native = nativeSide();
    native.handle("apply_capture_exclusion", () => {
      throw "Screen-capture programs can see the overlay on this desktop.";
    });
    const view = await mount();
    expect(view.container.textContent).toContain(
      "Screen-capture programs can see the overlay on this desktop. Chat content may appear in screen captures.",
    );
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    await flush();
    expect(screen.getByTestId("share-row").textContent).toBe("Capture exclusion unavailable");
    expect(screen.getByRole("switch", { name: "Hide from screen share" })).toHaveProperty("checked", false);
  });

  describe("follows the desktop's capture outcome", () => {
    const SEEN = "Screen-capture programs can see the overlay on this desktop.";
    const LOST = "Olvarn may show in screen share. Press Ctrl+Shift+Space twice, or end the session and start it again.";
    const TAKE = /^Add a screenshot of this screen to your next message \(.+\)\. Olvarn is not in it\.$/;
    it.each<[string, () => unknown, string, string | RegExp]>([
      ["hidden", () => true, "Turn off to show Olvarn in a screen share or recording.", TAKE],
      ["shown in screen share", () => false, "Olvarn shows in screen shares and recordings, and screenshots are off.", "Screenshots are off while Olvarn shows in screen share."],
      [
        "left out of Olvarn's own screenshots only",
        () => {
          throw SEEN;
        },
        "Other programs' captures and screen sharing still show Olvarn on this desktop. Only Olvarn's own screenshots leave it out.",
        TAKE,
      ],
      [
        "lost",
        () => {
          throw LOST;
        },
        "Screen shares and recordings may show Olvarn, and screenshots are off.",
        "Screenshots are off because Olvarn could not keep itself out of them.",
      ],
    ])("%s: the menu's screen-share hint and the Screenshot button", async (_name, reply, hint, title) => {
      const native = nativeSide();
      native.handle("apply_capture_exclusion", reply).handle("get_screenshot_status", () => ({ supported: true, shortcut: "registered" }));
      await mount();
      const button = screen.getByRole("button", { name: "Screenshot" }) as HTMLButtonElement;
      expect(button.disabled).toBe(typeof title === "string");
      expect(button.getAttribute("data-tooltip")).toMatch(title);
      fireEvent.click(screen.getByRole("button", { name: "More options" }));
      await flush();
      const section = screen.getByRole("region", { name: "Window" });
      expect(within(section).getByText(hint).className).toBe("hint");
    });
  });

  it("returns to the dashboard without an error while an update installs", async () => {
    const native = nativeSide();
    native.handle("set_window_mode", () => {
      throw "Olvarn is installing an update and will reopen in a moment.";
    });
    const ends: string[] = [];
    await mount({ onEnd: (how) => ends.push(how) });
    expect(ends).toEqual(["dashboard"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the live transcript and a card from the call through Answer, streaming and Dismiss", async () => {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    expect(native.callsOf("set_transcription")[0]!.args).toEqual({ channel: "them", on: true });
    expect(screen.getByTestId("listening-label").textContent).toBe("Listening");

    act(() =>
      native.emit("vyr:transcript", {
        turnId: "them-1-1",
        speaker: "them",
        text: "How much does the plan cost?",
        isFinal: true,
        startMs: 0,
        endMs: 900,
        emittedAtMs: Date.now(),
      }),
    );
    act(() => native.emit("vyr:transcript", { turnId: "you-1-1", speaker: "you", text: "Good question.", isFinal: false, startMs: 1000, endMs: 1500 }));
    const lines = screen.getByTestId("transcript-lines");
    expect(within(lines).getByText("Them")).toBeTruthy();
    expect(await within(lines).findByText("You")).toBeTruthy();

    act(() => native.emit("vyr:vyr", vyr(1)));
    const thread = screen.getByTestId("chat-thread");
    expect(within(thread).getByText("Question from the call")).toBeTruthy();
    fireEvent.click(within(thread).getByRole("button", { name: "Answer" }));
    await flush();
    expect(native.callsOf("request_vyr")[0]!.args).toEqual({ retryOf: "vyr-1-1" });

    act(() => native.emit("vyr:vyr", vyr(2, { status: "answering", answer: "It is ten euros" })));
    act(() => native.emit("vyr:vyr", vyr(3, { status: "done", answer: "It is ten euros a month." })));
    // An older revision arriving late changes nothing.
    act(() => native.emit("vyr:vyr", vyr(2, { status: "answering", answer: "It is" })));
    expect(within(thread).getByText("It is ten euros a month.")).toBeTruthy();
    // The card marks its trigger turn as a question.
    expect(lines.querySelector('[data-turn-id="them-1-1"]')!.className).toContain("turn--question");

    act(() => native.emit("vyr:vyr", vyr(4, { vyrId: "vyr-1-2", status: "answering", answer: "Partial" })));
    const second = thread.querySelector('[data-vyr-id="vyr-1-2"]') as HTMLElement;
    fireEvent.click(within(second).getByRole("button", { name: "Dismiss" }));
    await flush();
    expect(native.callsOf("dismiss_vyr")[0]!.args).toEqual({ vyrId: "vyr-1-2" });
    expect(thread.querySelector('[data-vyr-id="vyr-1-2"]')).toBeNull();
    act(() => native.emit("vyr:vyr", vyr(5, { vyrId: "vyr-1-2", status: "done", answer: "Late answer" })));
    expect(thread.querySelector('[data-vyr-id="vyr-1-2"]')).toBeNull();

    fireEvent.click(screen.getByRole("tab", { name: "Insights" }));
    const insights = screen.getByTestId("insights");
    expect(insights.querySelector('[data-vyr-id="vyr-1-2"]')!.textContent).toContain("Dismissed");
  });

  it("draws an answer's words in one pass that renders only the card they changed, not the page around it", async () => {
    const native = nativeSide();
    let commits = 0;
    render(
      <Profiler id="overlay" onRender={() => (commits += 1)}>
        <SessionOverlay {...props} />
      </Profiler>,
    );
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "How much does the plan cost?", isFinal: true, startMs: 0, endMs: 900 }));
    act(() => native.emit("vyr:vyr", vyr(1, { status: "done", answer: "Ten euros a month." })));
    act(() => native.emit("vyr:vyr", vyr(1, { vyrId: "vyr-1-2", question: "Is there a yearly plan?", status: "answering", answer: "" })));
    await flush();
    const thread = screen.getByTestId("chat-thread");
    expect(thread.querySelectorAll("article.exchange")).toHaveLength(2);

    // The words arrive as the native side sends them, outside any React event, and React schedules
    // its work as it does in the window (not gathered by act).
    const words = async (revision: number, answer: string) => {
      markdownRenders.length = 0;
      commits = 0;
      pageRenders.count = 0;
      const react = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
      const actEnvironment = react.IS_REACT_ACT_ENVIRONMENT;
      react.IS_REACT_ACT_ENVIRONMENT = false;
      try {
        native.emit("vyr:vyr", vyr(revision, { vyrId: "vyr-1-2", question: "Is there a yearly plan?", status: "answering", answer }));
        await waitFor(() => expect(markdownRenders).toContain(answer));
        await new Promise((resolve) => setTimeout(resolve, 100));
      } finally {
        react.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
      }
      expect(markdownRenders).toEqual([answer]);
      expect(pageRenders.count).toBe(0);
      expect(commits).toBe(1);
      expect(within(thread.querySelector('[data-vyr-id="vyr-1-2"]') as HTMLElement).getByText(answer)).toBeTruthy();
    };
    // The first words end the card's "Thinking…" line and make it an answered exchange; the next
    // ones only lengthen the answer.
    await words(2, "Yes,");
    await words(3, "Yes, at a fifth off.");
    expect(within(thread.querySelector('[data-vyr-id="vyr-1-1"]') as HTMLElement).getByText("Ten euros a month.")).toBeTruthy();
  });

  it("reports a card's paint timings to the native side once per stage, after the frames that show them", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const native = nativeSide().handle("record_vyr_render", () => null);
      await mount();
      fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
      await flush();
      act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "How much does the plan cost?", isFinal: true, startMs: 0, endMs: 900 }));
      act(() => native.emit("vyr:vyr", vyr(1)));
      act(() => native.emit("vyr:vyr", vyr(2, { status: "answering", answer: "Ten" })));
      act(() => native.emit("vyr:vyr", vyr(3, { status: "answering", answer: "Ten euros" })));
      act(() => native.emit("vyr:vyr", vyr(4, { status: "done", answer: "Ten euros a month." })));
      // Nothing goes out before the frames that paint the card and the next report.
      expect(native.callsOf("record_vyr_render")).toHaveLength(0);
      act(() => void vi.advanceTimersByTime(2100));
      const samples = native.callsOf("record_vyr_render").flatMap((c) => (c.args as { samples: { vyrId: string; stage: string; renderMs: number }[] }).samples);
      expect(samples.map((s) => [s.vyrId, s.stage])).toEqual([
        ["vyr-1-1", "shown"],
        ["vyr-1-1", "firstAnswer"],
        ["vyr-1-1", "done"],
      ]);
      for (const s of samples) expect(s.renderMs).toBeGreaterThanOrEqual(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("draws a transcript word in the lines that show it, without rendering the page around them", async () => {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    const word = (text: string, isFinal = false) =>
      act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text, isFinal, startMs: 0, endMs: 900 }));
    // The first line the other side says changes what the page offers (Answer), so it renders it.
    word("How");
    expect(await screen.findByText("How")).toBeTruthy();

    pageRenders.count = 0;
    markdownRenders.length = 0;
    // Words in progress wait for the next paint of the transcript; the final words go at once.
    word("How much");
    expect(screen.queryByText("How much")).toBeNull();
    word("How much does the plan");
    word("How much does the plan cost?", true);
    expect(screen.getByText("How much does the plan cost?")).toBeTruthy();
    expect(screen.queryByText("How much")).toBeNull();
    expect(pageRenders.count).toBe(0);
    expect(markdownRenders).toEqual([]);

    // The user's own words leave the page alone as well.
    act(() => native.emit("vyr:transcript", { turnId: "you-1-1", speaker: "you", text: "Let me check", isFinal: false, startMs: 1000, endMs: 1900 }));
    expect(await screen.findByText("Let me check")).toBeTruthy();
    expect(pageRenders.count).toBe(0);
  });

  it("answers a card again only through the card its request made", async () => {
    const native = nativeSide();
    let refuse = true;
    native.handle("request_vyr", () => {
      if (refuse) throw "Olvarn did not respond. Press Answer again.";
      return "vyr-1-4";
    });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "How much does the plan cost?", isFinal: true, startMs: 0, endMs: 900 }));
    act(() => native.emit("vyr:vyr", vyr(1, { status: "error", error: "The answer failed." })));
    const thread = screen.getByTestId("chat-thread");
    const shown = () => [...thread.querySelectorAll("[data-vyr-id]")].map((e) => `${e.getAttribute("data-vyr-id")} ${e.getAttribute("data-status")}`);
    const askAgain = () => within(thread.querySelector('[data-vyr-id="vyr-1-1"]') as HTMLElement).getByRole("button", { name: "Ask again" });

    // A refused request leaves nothing behind: the next card is a card of its own.
    fireEvent.click(askAgain());
    await flush();
    expect(screen.getByText("Olvarn did not respond. Press Answer again.")).toBeTruthy();
    act(() => native.emit("vyr:vyr", vyr(2, { vyrId: "vyr-1-2", question: "Is there a trial?", status: "answering", answer: "Yes" })));
    expect(shown()).toEqual(["vyr-1-1 error", "vyr-1-2 streaming"]);

    // While another card answers, its update keeps its own exchange; the manual card takes the old one.
    refuse = false;
    fireEvent.click(askAgain());
    await flush();
    act(() => native.emit("vyr:vyr", vyr(3, { vyrId: "vyr-1-2", question: "Is there a trial?", status: "cancelled", answer: "Yes" })));
    act(() => native.emit("vyr:vyr", vyr(4, { vyrId: "vyr-1-4", mode: "manual", status: "answering", answer: "Ten euros" })));
    expect(shown()).toEqual(["vyr-1-4 streaming", "vyr-1-2 stopped"]);
  });

  it("keeps the cards of a run that was going before a reload, and clears them only for a new run", async () => {
    const native = nativeSide();
    native
      .handle("get_listening_status", () => listeningStatus(5))
      .handle("get_vyrs", () => ({ vyrs: [vyr(1, { status: "done", answer: "It is ten euros a month." })], status: { state: "ready", detectionMode: "auto" } }));
    await mount();
    act(() => native.emit("vyr:listening-status", listeningStatus(6)));
    await flush();
    const show = screen.queryByRole("button", { name: "Show transcript" });
    if (show) fireEvent.click(show);
    fireEvent.click(screen.getByRole("tab", { name: "Insights" }));
    expect(screen.getByTestId("insights").querySelector('[data-vyr-id="vyr-1-1"]')).toBeTruthy();

    act(() => native.emit("vyr:listening-status", { ...listeningStatus(7), state: "idle", transcribe: { them: false, you: false } }));
    act(() => native.emit("vyr:listening-status", { ...listeningStatus(8), state: "starting" }));
    await flush();
    expect(screen.queryByTestId("insights")).toBeNull();
  });

  it.each([
    ["unavailable", "Send the latest 30 seconds of the call to Olvarn. Ctrl+Shift+L is in use by another app."],
    ["registered", "Send the latest 30 seconds of the call to Olvarn (Ctrl+Shift+L)."],
  ])("asks once whether the Send transcript shortcut is taken: %s", async (reply, title) => {
    const native = nativeSide();
    native.handle("get_transcript_shortcut_status", () => reply);
    await mount();
    act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "How much is it?", isFinal: true, startMs: 0, endMs: 900 }));
    await flush();
    expect(native.callsOf("get_transcript_shortcut_status")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Send transcript" }).getAttribute("data-tooltip")).toBe(title);
  });

  it("names the keys other programs lose in the first session only, and any desktop shortcut another program holds", async () => {
    localStorage.removeItem("vyr.takenKeysNamed");
    const lost =
      "While a session runs, Olvarn takes Ctrl+Shift+U (typing a character by its Unicode code), Ctrl+Shift+C (copy in terminals) " +
      "and Ctrl+Shift+V (paste in terminals) from every other program. Change them in Settings, Keybindings.";
    const taken = 'Ctrl+Shift+C is in use by another app, so "Copy the latest answer" has no shortcut in this session.';
    const native = nativeSide();
    native.handle("get_taken_shortcuts", () => ["copyAnswer"]);
    const first = await mount();
    expect(screen.getByText(lost)).toBeTruthy();
    expect(screen.getByText(taken)).toBeTruthy();
    expect(native.callsOf("get_taken_shortcuts")).toHaveLength(1);
    first.unmount();
    native.handle("get_taken_shortcuts", () => []);
    await mount();
    expect(screen.queryByText(lost)).toBeNull();
    expect(screen.queryByText(taken)).toBeNull();
  });

  it("says why a typed message can't be sent and what a card without an answer wrote", async () => {
    const native = nativeSide();
    await mount();
    fireEvent.change(screen.getByRole("textbox", { name: "Message Olvarn" }), { target: { value: "x".repeat(8001) } });
    expect(screen.getByText("Shorten your message to send (8,000 characters total).")).toBeTruthy();
    expect(screen.queryByText("Shorten the quotes to send.")).toBeNull();

    // Nothing, or white space alone, is no answer, in the chat and in Insights.
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    for (const [n, answer] of [[1, ""], [2, " \n\n"]] as const) {
      act(() => native.emit("vyr:vyr", vyr(n, { vyrId: `vyr-1-${n}`, status: "done", answer })));
      const exchange = screen.getByTestId("chat-thread").querySelector(`[data-vyr-id="vyr-1-${n}"]`) as HTMLElement;
      expect(exchange.querySelector(".bubble--answer .bubble__empty")?.textContent).toBe("No answer was written.");
      expect(exchange.querySelector(".answer-text")).toBeNull();
    }
    fireEvent.click(screen.getByRole("tab", { name: "Insights" }));
    for (const n of [1, 2]) {
      const row = screen.getByTestId("insights").querySelector(`[data-vyr-id="vyr-1-${n}"]`) as HTMLElement;
      fireEvent.click(within(row).getByRole("button"));
      expect(row.querySelector(".insight__body p")?.textContent).toBe("No answer was written.");
    }
  });

  it("does not ask for a card with only the microphone heard", async () => {
    const native = nativeSide();
    await mount();
    act(() => native.emit("vyr:listening-status", listeningStatus(3, { transcribe: { them: false, you: true } })));
    act(() => native.emit("vyr:transcript", { turnId: "you-1-1", speaker: "you", text: "Hello there.", isFinal: true, startMs: 0, endMs: 500 }));
    fireEvent.keyDown(window, { key: "Z", code: "KeyZ", ctrlKey: true, shiftKey: true });
    await flush();
    expect(native.callsOf("request_vyr")).toHaveLength(0);
  });

  it("streams a typed question's answer over its reply channel and stops on request", async () => {
    const native = nativeSide();
    native.handle("send_chat", () => null).handle("cancel_chat", () => null);
    await mount();
    fireEvent.change(screen.getByRole("textbox", { name: "Message Olvarn" }), { target: { value: "What should I say?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    expect(call).toMatchObject({ input: "What should I say?", transcript: null, history: [], agentId: null });
    const channelId = Number(String(call.onEvent).split(":")[1]);
    act(() => {
      native.send(channelId, { index: 0, message: { kind: "delta", text: "Say " } });
      native.send(channelId, { index: 1, message: { kind: "delta", text: "thanks" } });
    });
    expect(screen.getByText("Say thanks")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop answer" }));
    await flush();
    expect(native.callsOf("cancel_chat")[0]!.args).toEqual({ requestId: call.requestId });
    // A delta after Stop is ignored.
    act(() => native.send(channelId, { index: 2, message: { kind: "delta", text: " late" } }));
    expect(screen.getByText("Say thanks")).toBeTruthy();
    expect(screen.getByText("Stopped")).toBeTruthy();
  });

  // Enter or Space on the button, like a script's click(), runs the button's own activation once
  // the click's listeners are done; a browser renders what they changed in between (its microtask
  // checkpoint after a listener), which a listener after the page's own does here. The stop must not
  // turn into a submit of the follow-up being typed.
  it("stopping by the button's activation never sends the draft, which stays in the composer", async () => {
    const native = nativeSide();
    native.handle("send_chat", () => null).handle("cancel_chat", () => null);
    await mount();
    const field = screen.getByRole("textbox", { name: "Message Olvarn" }) as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "What should I say?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    const channelId = Number(String(call.onEvent).split(":")[1]);
    act(() => native.send(channelId, { index: 0, message: { kind: "delta", text: "Say thanks" } }));
    fireEvent.change(field, { target: { value: "And then?" } });
    const renderBetween = () => flushSync(() => undefined);
    window.addEventListener("click", renderBetween);
    try {
      act(() => (screen.getByRole("button", { name: "Stop answer" }) as HTMLButtonElement).click());
    } finally {
      window.removeEventListener("click", renderBetween);
    }
    await flush();
    expect(native.callsOf("cancel_chat").map((c) => c.args)).toEqual([{ requestId: call.requestId }]);
    expect(native.callsOf("send_chat")).toHaveLength(1);
    expect(field.value).toBe("And then?");
    expect(screen.getByText("Stopped")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Send message" })).toBeTruthy();
  });

  it.each([
    [true, 1, true],
    [false, 0, false],
  ])("a jump shortcut with the window pinned %s sends %i jump, default prevented %s", async (pinned, jumps, prevented) => {
    const native = nativeSide();
    native.handle("get_window_controls", () => [pinned, 90]).handle("jump_pinned_window", () => null);
    await mount();
    fireEvent.keyDown(window, { key: "Control", code: "ControlLeft", ctrlKey: true });
    fireEvent.keyDown(window, { key: "Shift", code: "ShiftLeft", ctrlKey: true, shiftKey: true });
    const first = fireEvent.keyDown(window, { key: "ArrowLeft", code: "ArrowLeft", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(window, { key: "ArrowLeft", code: "ArrowLeft", ctrlKey: true, shiftKey: true, repeat: true });
    await flush();
    expect(native.callsOf("jump_pinned_window").map((c) => c.args)).toEqual(
      jumps ? [{ direction: "left", animate: true }] : [],
    );
    // fireEvent returns false when the default was prevented.
    expect(!first).toBe(prevented);
  });

  it("attaches screenshots from the shortcut to the next message and discards a fourth", async () => {
    const native = nativeSide();
    native.handle("get_screenshot_status", () => ({ supported: true, shortcut: "registered" }));
    native.handle("discard_screenshot", () => null).handle("send_chat", () => null);
    await mount();
    for (const n of [1, 2, 2, 3, 4]) {
      act(() => native.emit("vyr:screenshot", { kind: "taken", screenshot: { id: `shot-${n}`, width: 10, height: 10, thumbnail: "data:image/png;base64,AAAA" } }));
    }
    expect(screen.getAllByRole("img", { name: "Screenshot" })).toHaveLength(3);
    await flush();
    expect(native.callsOf("discard_screenshot").map((c) => c.args)).toEqual([{ id: "shot-4" }]);
    expect(screen.getByText("Up to 3 screenshots per message. Remove one to add another.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    expect(call.screenshots).toEqual(["shot-1", "shot-2", "shot-3"]);
    expect(call.input).toBe("Help me with what's on my screen.");
    expect(screen.queryAllByRole("img", { name: "Screenshot" })).toHaveLength(0);
  });

  it("suggests checking the source after 45 s of silence from the other side until they speak, and not once they were heard", async () => {
    const native = nativeSide();
    await mount();
    vi.useFakeTimers();
    try {
      act(() => native.emit("vyr:listening-status", listeningStatus(3)));
      act(() => vi.advanceTimersByTime(44_000));
      const silentText = /^Nothing heard from system audio yet\./;
      expect(screen.queryByText(silentText)).toBeNull();
      act(() => vi.advanceTimersByTime(1_100));
      expect(screen.getByText(silentText)).toBeTruthy();
      act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "Hello?", isFinal: true, startMs: 0, endMs: 500 }));
      expect(screen.queryByText(silentText)).toBeNull();
      // A pause in the call after they were heard is no source that plays nothing.
      act(() => vi.advanceTimersByTime(46_000));
      expect(screen.queryByText(silentText)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("retries a failed answer in place and follows up on a finished one", async () => {
    const native = nativeSide();
    native.handle("send_chat", () => null).handle("cancel_chat", () => null);
    await mount();
    fireEvent.change(screen.getByRole("textbox", { name: "Message Olvarn" }), { target: { value: "Summarise the call." } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const first = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    const channel = (call: Record<string, unknown>) => Number(String(call.onEvent).split(":")[1]);
    act(() => native.send(channel(first), { index: 0, message: { kind: "error", message: "The assistant is busy. Please retry." } }));
    expect(screen.getByText("The assistant is busy. Please retry.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    const second = native.callsOf("send_chat")[1]!.args as Record<string, unknown>;
    expect(second).toMatchObject({ input: "Summarise the call.", history: [] });
    expect(second.requestId).not.toBe(first.requestId);
    act(() => {
      native.send(channel(second), { index: 0, message: { kind: "delta", text: "A short call." } });
      native.send(channel(second), { index: 1, message: { kind: "done" } });
    });
    expect(screen.getByTestId("chat-thread").querySelectorAll("article")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Follow up" }));
    await flush();
    const third = native.callsOf("send_chat")[2]!.args as Record<string, unknown>;
    expect(third.input).toBe("Go into more detail on that.");
    expect(third.history).toEqual([
      { role: "user", text: "Summarise the call." },
      { role: "assistant", text: "A short call." },
    ]);
  });
});

describe("session overlay chat and controls", () => {
  const channelOf = (call: Record<string, unknown>) => Number(String(call.onEvent).split(":")[1]);
  const file = (name: string, text: string) => new File([text], name, { type: "text/plain" });

  it("attaches text files to the next message and refuses a fourth", async () => {
    const native = nativeSide();
    native.handle("send_chat", () => null).handle("cancel_chat", () => null);
    await mount();
    const input = screen.getByTestId("attach-input");
    await act(async () => {
      fireEvent.change(input, { target: { files: [file("notes.md", "# Plan"), file("data.csv", "a,b")] } });
      for (let i = 0; i < 6; i += 1) await settle();
    });
    expect(screen.getByRole("button", { name: "Remove file notes.md" })).toBeTruthy();
    await act(async () => {
      fireEvent.change(input, { target: { files: [file("a.txt", "a"), file("b.txt", "b")] } });
      for (let i = 0; i < 6; i += 1) await settle();
    });
    expect(screen.getByTestId("composer-note").textContent).toBe("Up to 3 files per message. Remove one to add another.");
    await act(async () => {
      fireEvent.change(input, { target: { files: [file("shot.png", "x")] } });
      for (let i = 0; i < 6; i += 1) await settle();
    });
    expect(screen.getByTestId("composer-note").textContent).toBe("Choose a text file, such as TXT, Markdown, CSV, JSON or code.");
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    expect(call.input).toBe('Attached file "notes.md":\n# Plan\n\nAttached file "data.csv":\na,b\n\nHelp me with the attached files.');
    expect(screen.queryByRole("button", { name: "Remove file notes.md" })).toBeNull();
    const thread = screen.getByTestId("chat-thread");
    expect(within(thread).getByText("notes.md")).toBeTruthy();
  });

  it("renders answers as Markdown text, never as HTML, and drops the trailing sources line", async () => {
    const native = nativeSide();
    native.handle("send_chat", () => null).handle("cancel_chat", () => null);
    await mount();
    fireEvent.change(screen.getByRole("textbox", { name: "Message Olvarn" }), { target: { value: "Steps?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    act(() => {
      native.send(channelOf(call), { index: 0, message: { kind: "delta", text: "- **Open** <img src=x onerror=alert(1)>\n- Save" } });
      native.send(channelOf(call), { index: 1, message: { kind: "done" } });
    });
    const thread = screen.getByTestId("chat-thread");
    expect(thread.querySelectorAll("li")).toHaveLength(2);
    expect(thread.querySelector("strong")?.textContent).toBe("Open");
    expect(thread.querySelector("img")).toBeNull();
    expect(thread.textContent).toContain("<img src=x onerror=alert(1)>");
  });

  it("shows the account's usage text for used-up answers, offers no Retry and ends the session for Plan and usage", async () => {
    const native = nativeSide();
    native.handle("send_chat", () => null).handle("cancel_chat", () => null);
    const onEnd = vi.fn();
    await mount({ onEnd });
    fireEvent.change(screen.getByRole("textbox", { name: "Message Olvarn" }), { target: { value: "Hi?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    act(() =>
      native.send(channelOf(call), { index: 0, message: { kind: "error", message: "You've used your AI answers.", reason: "answers-used-up" } }),
    );
    // Without a usage summary the server's own sentence stands.
    expect(screen.getByText("You've used your AI answers.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Plan and usage" }));
    expect(onEnd).toHaveBeenCalledWith("plan");
  });

  it("offers Plan and usage in the transcript while transcription is used up", async () => {
    const native = nativeSide();
    const onEnd = vi.fn();
    await mount({ onEnd });
    const paused = { ...listeningStatus(3), state: "paused", pauseReason: "limit", message: "Transcription time is used up for this month." };
    act(() => native.emit("vyr:listening-status", paused));
    await flush();
    const show = screen.queryByRole("button", { name: "Show transcript" });
    if (show) fireEvent.click(show);
    const notice = screen.getByText("Transcription time is used up for this month.").closest(".notice") as HTMLElement;
    // Nothing can be turned on meanwhile: the empty transcript does not ask for it.
    expect(screen.getByTestId("transcript-lines").textContent).toBe("The transcript goes on here once you have transcription time again.");
    fireEvent.click(within(notice).getByRole("button", { name: "Plan and usage" }));
    expect(onEnd).toHaveBeenCalledWith("plan");
  });

  it("opens the session controls from the menu, keeps the menu open behind it and opens the logs", async () => {
    const native = nativeSide();
    native.handle("get_focus_behavior", () => "hide").handle("set_focus_behavior", (args) => args.behavior).handle("open_log_folder", () => null);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    await flush();
    const menu = screen.getByRole("dialog", { name: "More options" });
    fireEvent.click(within(menu).getByRole("button", { name: "Show controls" }));
    const controls = screen.getByRole("dialog", { name: "Session controls" });
    expect(within(controls).getByText("Desktop, during a session")).toBeTruthy();
    expect(within(controls).getByText("Ctrl+Shift+Z")).toBeTruthy();
    fireEvent.keyDown(within(controls).getByRole("button", { name: "Close" }), { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Session controls" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "More options" })).toBeTruthy();

    const keep = within(menu).getByRole("switch", { name: "Keep visible on return" });
    fireEvent.click(keep);
    await flush();
    expect(native.callsOf("set_focus_behavior")[0]!.args).toEqual({ behavior: "keepVisible" });
    expect((keep as HTMLInputElement).checked).toBe(true);
    fireEvent.click(within(menu).getByRole("button", { name: "Open logs" }));
    await flush();
    expect(native.callsOf("open_log_folder")).toHaveLength(1);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "More options" })).toBeNull();
  });

  it("shows a control's help text after the pointer rests on it, with its shortcut", async () => {
    nativeSide();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await mount();
      const pin = screen.getByRole("button", { name: "Keep on top" });
      fireEvent.pointerOver(pin);
      expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
      act(() => void vi.advanceTimersByTime(300));
      expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("Pinned on top. Click to unpin.");
      expect(pin.getAttribute("aria-describedby")).toBe(screen.getByRole("tooltip", { hidden: true }).id);
      fireEvent.pointerDown(pin);
      expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
      fireEvent.focusIn(screen.getByRole("tab", { name: "Olvarn" }));
      expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("Open the AI assistant and call transcript (Ctrl+Shift+,).");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the page going away mid-session", () => {
  it("keeps the message being written for the page shown anew in its session, and only there", async () => {
    nativeSide();
    const first = await mount();
    const box = () => screen.getByRole("textbox", { name: "Message Olvarn" }) as HTMLTextAreaElement;
    fireEvent.change(box(), { target: { value: "Half a question about" } });
    // The page goes away and comes back (a reload, the web process replaced).
    first.unmount();
    const again = await mount();
    expect(box().value).toBe("Half a question about");
    again.unmount();
    await mount({ sessionId: "5d1e2f3a-4b5c-4d6e-8f70-9a8b7c6d5e4f" });
    expect(box().value).toBe("");
  });
});

describe("ending a session", () => {
  const NEXT_SESSION = "5d1e2f3a-4b5c-4d6e-8f70-9a8b7c6d5e4f";
  const channelOf = (call: Record<string, unknown>) => Number(String(call.onEvent).split(":")[1]);
  const commands = (native: FakeNative) => native.calls.map((c) => c.cmd);

  /** Sends a typed question and lets its answer write its first words. */
  async function answerUnderWay(native: FakeNative) {
    native.handle("send_chat", () => null).handle("cancel_chat", () => null).handle("record_chat_exchange", () => null);
    fireEvent.change(screen.getByRole("textbox", { name: "Message Olvarn" }), { target: { value: "What should I say?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await flush();
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    act(() => native.send(channelOf(call), { index: 0, message: { kind: "delta", text: "Say thanks" } }));
    expect(screen.getByRole("button", { name: "Stop answer" })).toBeTruthy();
  }

  // The stopped answer as the meeting records it, with what it had written.
  const recorded = (native: FakeNative) => native.callsOf("record_chat_exchange").map((c) => c.args);
  const STOPPED = expect.objectContaining({
    sessionId: SESSION,
    exchange: expect.objectContaining({ question: "What should I say?", answer: "Say thanks", status: "stopped" }),
  });

  const openMenuAnd = (name: string) => {
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "More options" })).getByRole("button", { name }));
  };
  const endWith = (name: string) => {
    fireEvent.click(screen.getByRole("button", { name: "End" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "End this session?" })).getByRole("button", { name }));
  };
  // Each way out, and the command that ends the session natively.
  const ways: [string, () => void, string][] = [
    ["Return to dashboard", () => endWith("Return to dashboard"), "set_window_mode"],
    ["Quit Olvarn", () => endWith("Quit Olvarn"), "end_session_and_quit"],
    ["Sign out", () => openMenuAnd("Sign out"), "auth_request"],
    ["Close Olvarn", () => openMenuAnd("Close Olvarn"), "plugin:window|close"],
  ];
  it.each(ways)("%s stops the answer being written and records it into the meeting before the session ends", async (_name, leave, ending) => {
    const native = nativeSide()
      .handle("end_session_and_quit", () => null)
      .handle("plugin:window|close", () => null)
      .handle("auth_request", () => ({ status: 200, body: { success: true } }));
    let view: ReturnType<typeof render> | null = null;
    view = await mount({
      // As the session route does: the dashboard replaces the page, quitting ends the session first.
      onEnd: (how) => (how === "quit" ? void endSessionAndQuit() : view!.unmount()),
      onSignOut: () => void authClient.signOut(),
    });
    await answerUnderWay(native);
    const before = native.calls.length;
    leave();
    await flush();
    expect(recorded(native)).toEqual([STOPPED]);
    const after = commands(native).slice(before);
    expect(after.indexOf("record_chat_exchange")).toBeGreaterThanOrEqual(0);
    expect(after.indexOf("record_chat_exchange")).toBeLessThan(after.indexOf(ending));
  });

  it("records an answer an error broke off with its status and what it had shown", async () => {
    const native = nativeSide();
    await mount();
    await answerUnderWay(native);
    const call = native.callsOf("send_chat")[0]!.args as Record<string, unknown>;
    act(() => native.send(channelOf(call), { index: 1, message: { kind: "error", message: "The answer stopped coming." } }));
    await flush();
    expect(recorded(native)).toEqual([
      expect.objectContaining({
        sessionId: SESSION,
        exchange: expect.objectContaining({ question: "What should I say?", answer: "Say thanks", status: "error" }),
      }),
    ]);
  });

  it("leaving the page by any other way records the answer before the window returns to main mode", async () => {
    const native = nativeSide();
    const view = await mount();
    await answerUnderWay(native);
    view.unmount();
    await flush();
    const order = commands(native).filter((c) => c === "record_chat_exchange" || c === "set_window_mode");
    expect(order).toEqual(["set_window_mode", "record_chat_exchange", "set_window_mode"]);
    expect(native.callsOf("set_window_mode").at(-1)!.args).toEqual({ mode: "main" });
  });

  it("finishes the answer as stopped when the native side ends the session, and the next session starts with Send", async () => {
    const native = nativeSide();
    const view = await mount();
    await answerUnderWay(native);
    act(() => native.emit("vyr:session-ended", { reason: "window-close" }));
    await flush();
    expect(recorded(native)).toEqual([STOPPED]);
    expect(within(screen.getByTestId("chat-thread")).getByText("Stopped")).toBeTruthy();
    view.unmount();

    await mount({ sessionId: NEXT_SESSION });
    expect(screen.queryByRole("button", { name: "Stop answer" })).toBeNull();
    expect(screen.getByRole("button", { name: "Send message" })).toBeTruthy();
    const thread = screen.getByTestId("chat-thread");
    expect(within(thread).getByText("Say thanks")).toBeTruthy();
    expect(thread.querySelector('[data-status="streaming"]')).toBeNull();
    // Recorded once, into the meeting of the session that asked.
    expect(native.callsOf("record_chat_exchange")).toHaveLength(1);
  });

  it("opened while the previous session's listening winds down, shows the channels off and usable", async () => {
    const native = nativeSide();
    const previous = (revision: number) => listeningStatus(revision, { state: "stopping", transcribe: { them: true, you: true } });
    native.handle("get_listening_status", () => previous(40)).handle("set_transcription", () => listeningStatus(50));
    await mount({ sessionId: NEXT_SESSION });
    act(() => native.emit("vyr:listening-status", previous(41)));
    const them = screen.getByRole("button", { name: "Transcribe system audio" });
    const you = screen.getByRole("button", { name: "Transcribe my microphone" });
    for (const button of [them, you]) {
      expect([button.getAttribute("aria-pressed"), (button as HTMLButtonElement).disabled]).toEqual(["false", false]);
    }
    fireEvent.click(them);
    await flush();
    expect(native.callsOf("set_transcription").map((c) => c.args)).toEqual([{ channel: "them", on: true }]);
    expect(them.getAttribute("aria-pressed")).toBe("true");
    // The session's own listening stopping still waits for the stop.
    act(() => native.emit("vyr:listening-status", listeningStatus(60, { state: "stopping" })));
    expect([them.getAttribute("aria-pressed"), them.getAttribute("aria-disabled")]).toEqual(["true", "true"]);
  });

  /** Listening with the other side heard, so that a card can be answered. */
  async function heard(native: FakeNative, turnId: string, text: string) {
    act(() => native.emit("vyr:listening-status", listeningStatus(50)));
    act(() => native.emit("vyr:transcript", { turnId, speaker: "them", text, isFinal: true, startMs: 0, endMs: 900 }));
    await flush();
  }
  const exchangeOf = (text: string) => within(screen.getByTestId("chat-thread")).getByText(text).closest("article") as HTMLElement;

  it("keeps an earlier session's card in the chat without Answer, and answers the new session's card in its own place", async () => {
    const native = nativeSide();
    let view = await mount();
    await heard(native, "them-1-1", "How much does the plan cost?");
    act(() => native.emit("vyr:vyr", vyr(1)));
    expect(within(exchangeOf("How much does the plan cost?")).getByRole("button", { name: "Answer" })).toBeTruthy();
    // The session ends while its page still shows: its card answers nothing more.
    act(() => native.emit("vyr:session-ended", { reason: "main-mode" }));
    expect(within(exchangeOf("How much does the plan cost?")).queryByRole("button", { name: "Answer" })).toBeNull();
    view.unmount();

    native.handle("request_vyr", () => "vyr-2-2");
    view = await mount({ sessionId: NEXT_SESSION });
    await heard(native, "them-2-1", "Is there a trial?");
    act(() => native.emit("vyr:vyr", vyr(1, { vyrId: "vyr-2-1", question: "Is there a trial?", triggerTurnIds: ["them-2-1"] })));
    const old = exchangeOf("How much does the plan cost?");
    expect(within(old).queryByRole("button", { name: "Answer" })).toBeNull();
    expect(within(old).queryByRole("button", { name: "Dismiss" })).toBeNull();
    // Its question can still be asked: Compose puts it in the composer, as a quote of the call.
    fireEvent.click(within(old).getByRole("button", { name: "Compose" }));
    await flush();
    expect(Array.from(document.querySelectorAll(".pill--quote"), (p) => p.textContent)).toEqual([expect.stringContaining("“How much does the plan cost?”")]);
    fireEvent.click(screen.getByRole("button", { name: "Remove quote" }));

    fireEvent.click(within(exchangeOf("Is there a trial?")).getByRole("button", { name: "Answer" }));
    await flush();
    expect(native.callsOf("request_vyr").map((c) => c.args)).toEqual([{ retryOf: "vyr-2-1" }]);
    act(() => native.emit("vyr:vyr", vyr(2, { vyrId: "vyr-2-2", mode: "manual", question: "Is there a trial?", triggerTurnIds: ["them-2-1"], status: "done", answer: "Yes, for 14 days." })));
    expect(within(exchangeOf("Yes, for 14 days.")).getByText("Is there a trial?")).toBeTruthy();
    expect(within(exchangeOf("How much does the plan cost?")).queryByText("Yes, for 14 days.")).toBeNull();
    expect(screen.getByTestId("chat-thread").querySelectorAll("article")).toHaveLength(2);
  });

  it("shows a question answered in Assist mode once after a reload, with its answer and no Answer", async () => {
    const native = nativeSide();
    const suggested = vyr(4, { status: "suggested" });
    const answered = vyr(6, { vyrId: "vyr-1-2", mode: "manual", status: "done", answer: "It is ten euros a month.", createdAtMs: suggested.createdAtMs + 5 });
    native
      .handle("get_listening_status", () => listeningStatus(9))
      .handle("get_transcript", () => [{ turnId: "them-1-1", speaker: "them", text: "How much does the plan cost?", isFinal: true, startMs: 0, endMs: 900 }])
      .handle("get_vyrs", () => ({ vyrs: [suggested, answered], status: { state: "ready", detectionMode: "assist" } }));
    await mount();
    const thread = screen.getByTestId("chat-thread");
    expect(thread.querySelectorAll("article")).toHaveLength(1);
    expect(within(thread).getAllByText("How much does the plan cost?")).toHaveLength(1);
    const exchange = exchangeOf("It is ten euros a month.");
    expect(exchange.getAttribute("data-vyr-id")).toBe("vyr-1-2");
    expect(within(exchange).queryByRole("button", { name: "Answer" })).toBeNull();
  });
});

describe("where focus goes when its control goes", () => {
  /** The overlay listening to the call, with its card `over` in the chat. */
  async function callWithVyr(over: Record<string, unknown>) {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "How much does the plan cost?", isFinal: true, startMs: 0, endMs: 900 }));
    act(() => native.emit("vyr:vyr", vyr(1, over)));
    return native;
  }

  it.each([
    ["Answer", {}],
    ["Ask again", { status: "error", error: "The answer failed." }],
  ])("stays on the card once its %s is pressed and the card answers", async (label, over) => {
    const native = await callWithVyr(over);
    const exchange = screen.getByTestId("chat-thread").querySelector('[data-vyr-id="vyr-1-1"]') as HTMLElement;
    const button = within(exchange).getByRole("button", { name: label });
    button.focus();
    fireEvent.click(button);
    await flush();
    act(() => native.emit("vyr:vyr", vyr(2, { status: "answering", answer: "It is ten" })));
    act(() => native.emit("vyr:vyr", vyr(3, { status: "done", answer: "It is ten euros a month." })));
    expect(within(exchange).queryByRole("button", { name: label })).toBeNull();
    expect(document.activeElement).toBe(exchange);
  });

  it("goes back to the insight's question once its Answer this is pressed", async () => {
    const native = await callWithVyr({});
    const show = screen.queryByRole("button", { name: "Show transcript" });
    if (show) fireEvent.click(show);
    fireEvent.click(screen.getByRole("tab", { name: "Insights" }));
    const item = screen.getByTestId("insights").querySelector('[data-vyr-id="vyr-1-1"]') as HTMLElement;
    const question = within(item).getByRole("button", { expanded: false });
    fireEvent.click(question);
    const answer = within(item).getByRole("button", { name: "Answer this" });
    answer.focus();
    fireEvent.click(answer);
    await flush();
    act(() => native.emit("vyr:vyr", vyr(2, { status: "answering", answer: "It is ten" })));
    expect(within(item).queryByRole("button", { name: "Answer this" })).toBeNull();
    expect(document.activeElement).toBe(question);
  });

  it("goes back to More options when the menu closes on Escape", async () => {
    nativeSide();
    await mount();
    const more = screen.getByRole("button", { name: "More options" });
    fireEvent.click(more);
    const menu = screen.getByRole("dialog", { name: "More options" });
    within(menu).getAllByRole("button")[0]!.focus();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "More options" })).toBeNull();
    expect(document.activeElement).toBe(more);
  });
});

describe("the page after a session", () => {
  const dismiss = () => fireEvent.click(screen.getByRole("button", { name: "Dismiss message" }));

  /** The account, signed in until it signs out through the auth tunnel. */
  function Account({ children }: { children: ReactNode }) {
    const [session, setSession] = useState<AccountSession | null>(user);
    const signOut = async () => {
      await invoke("auth_request", { path: "/sign-out", method: "POST", body: null });
      setSession(null);
    };
    return (
      <AuthContextProvider value={authValue({ session, signOut })}>
        <BillingContextProvider value={billingValue()}>{children}</BillingContextProvider>
      </AuthContextProvider>
    );
  }

  /** A session of its own (a new id, as each start makes), and the pages it returns to. */
  async function sessionThenDashboard() {
    const native = nativeSide();
    render(
      <MemoryRouter initialEntries={[`/session/${crypto.randomUUID()}`]}>
        <Account>
          <Routes>
            <Route element={<AppShell />}>
              <Route path="/dashboard" element={<p>dashboard</p>} />
            </Route>
            <Route path="/welcome" element={<WelcomePage />} />
            <Route path="/session/:id" element={<SessionRoute />} />
          </Routes>
        </Account>
      </MemoryRouter>,
    );
    await flush();
    const leave = async () => {
      fireEvent.click(screen.getByRole("button", { name: "End" }));
      fireEvent.click(screen.getByRole("button", { name: "Return to dashboard" }));
      await flush();
      expect(screen.getByText("dashboard")).toBeTruthy();
    };
    return { native, leave };
  }

  it("gives focus to the dashboard's content after Return to dashboard, not to the page's body", async () => {
    const { leave } = await sessionThenDashboard();
    await leave();
    expect(document.activeElement).toBe(document.getElementById("main-content"));
  });

  it.each<[string, (native: FakeNative, leave: () => Promise<void>) => Promise<void>]>([
    [
      "the server reported the meeting gone during the session",
      async (native, leave) => {
        act(() => native.emit("vyr:meeting-status", { saving: false, trouble: "gone" }));
        await leave();
      },
    ],
    [
      "the record was given up with unsent changes after the overlay left",
      async (native, leave) => {
        await leave();
        // A record given up with nothing left to send lost nothing.
        act(() => native.emit("vyr:meeting-lost", { dropped: 0 }));
        expect(screen.queryByText(MEETING_LOST_TEXT)).toBeNull();
        act(() => native.emit("vyr:meeting-lost", { dropped: 3 }));
      },
    ],
    [
      "signing out dropped the meeting's unsent changes",
      async (native) => {
        native.handle("auth_request", () => {
          native.emit("vyr:meeting-lost", { dropped: 2 });
          return { status: 200, body: { success: true } };
        });
        fireEvent.click(screen.getByRole("button", { name: "More options" }));
        fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
        await flush();
        // The sign-in page, in place of the overlay.
        expect(screen.getByLabelText("Email")).toBeTruthy();
        expect(screen.queryByRole("button", { name: "End" })).toBeNull();
      },
    ],
  ])("tells once, in a notice the user can dismiss, when %s", async (_name, lose) => {
    const { native, leave } = await sessionThenDashboard();
    await lose(native, leave);
    expect(screen.getByText(MEETING_LOST_TEXT).closest('[role="status"]')).not.toBeNull();
    // Both reports of the one loss make one notice.
    act(() => native.emit("vyr:meeting-lost", { dropped: 3 }));
    expect(screen.getAllByText(MEETING_LOST_TEXT)).toHaveLength(1);
    dismiss();
    expect(screen.queryByText(MEETING_LOST_TEXT)).toBeNull();
    act(() => native.emit("vyr:meeting-lost", { dropped: 1 }));
    expect(screen.queryByText(MEETING_LOST_TEXT)).toBeNull();
  });
});

describe("session overlay views", () => {
  const selected = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")!.querySelector(".tab__label")!.textContent;
  const expanded = () => screen.queryByRole("button", { name: "Hide panels" }) !== null;
  const collapse = () => fireEvent.click(screen.getByRole("button", { name: "Hide panels" }));
  const sourcePressed = () => screen.getAllByRole("button", { name: /^(Script|Answers)/ }).find((b) => b.getAttribute("aria-pressed") === "true")!.textContent;

  it("names both views' shortcuts in the tabs' tooltips", async () => {
    nativeSide();
    await mount();
    fireEvent.focusIn(screen.getByRole("tab", { name: "TeleVyr" }));
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe(
      "Open your scripts and manual notes (Ctrl+Shift+,). Play or pause the teleprompter with Ctrl+Shift+U.",
    );
    fireEvent.focusIn(screen.getByRole("tab", { name: "Olvarn" }));
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("Open the AI assistant and call transcript (Ctrl+Shift+,).");
  });

  it.each([
    ["vyr:switch-view", "assistant", "TeleVyr"],
    ["vyr:switch-view", "televyr", "Olvarn"],
    ["vyr:televyr-play", "assistant", "TeleVyr"],
    ["vyr:televyr-play", "televyr", "TeleVyr"],
    ["vyr:televyr-source", "assistant", "TeleVyr"],
    ["vyr:televyr-source", "televyr", "TeleVyr"],
  ])("%s on collapsed panels with the %s view chosen expands them and shows %s", async (event, from, shows) => {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("tab", { name: from === "televyr" ? "TeleVyr" : "Olvarn" }));
    collapse();
    expect(expanded()).toBe(false);
    act(() => native.emit(event, null));
    expect(expanded()).toBe(true);
    expect(selected()).toBe(shows);
  });

  it("keeps TeleVyr's source when the source shortcut brings it forward and flips it while it shows", async () => {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("tab", { name: "TeleVyr" }));
    const first = sourcePressed();
    fireEvent.click(screen.getByRole("tab", { name: "Olvarn" }));
    act(() => native.emit("vyr:televyr-source", null));
    expect(selected()).toBe("TeleVyr");
    expect(sourcePressed()).toBe(first);
    collapse();
    act(() => native.emit("vyr:televyr-source", null));
    expect(expanded()).toBe(true);
    expect(sourcePressed()).toBe(first);
    act(() => native.emit("vyr:televyr-source", null));
    expect(sourcePressed()).not.toBe(first);
  });

  const forward: [string, (native: FakeNative) => void][] = [
    ["the composer shortcut", () => void fireEvent.keyDown(window, { key: "Enter", code: "Enter", ctrlKey: true, shiftKey: true })],
    [
      "a screenshot from the shortcut",
      (native: FakeNative) =>
        native.emit("vyr:screenshot", { kind: "taken", screenshot: { id: "shot-1", width: 10, height: 10, thumbnail: "data:image/png;base64,AAAA" } }),
    ],
  ];
  it.each(forward)("%s brings the assistant forward from collapsed TeleVyr", async (_name, trigger) => {
    const native = nativeSide();
    native.handle("get_screenshot_status", () => ({ supported: true, shortcut: "registered" }));
    await mount();
    fireEvent.click(screen.getByRole("tab", { name: "TeleVyr" }));
    collapse();
    act(() => trigger(native));
    await flush();
    expect(expanded()).toBe(true);
    expect(selected()).toBe("Olvarn");
  });

  it("switching a channel on shows the transcript on the assistant view and leaves the panels collapsed", async () => {
    nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("tab", { name: "TeleVyr" }));
    collapse();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    expect(selected()).toBe("Olvarn");
    expect(expanded()).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Show panels" }));
    expect(screen.queryByRole("button", { name: "Show transcript" })).toBeNull();
  });

  it("marks the Olvarn tab while a card waits behind TeleVyr, or an answer waits behind collapsed panels", async () => {
    const native = nativeSide();
    await mount();
    const olvarn = () => screen.getAllByRole("tab")[0]!;
    fireEvent.click(screen.getByRole("tab", { name: "TeleVyr" }));
    expect(within(olvarn()).queryByText(/waiting/)).toBeNull();
    act(() => native.emit("vyr:vyr", vyr(1)));
    expect(within(olvarn()).getByText("A question from the call is waiting.")).toBeTruthy();
    fireEvent.click(olvarn());
    expect(within(olvarn()).queryByText(/waiting/)).toBeNull();
    collapse();
    act(() => native.emit("vyr:vyr", vyr(2, { status: "done", answer: "Ten euros a month." })));
    expect(within(olvarn()).getByText("A new answer is waiting.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show panels" }));
    expect(within(olvarn()).queryByText(/waiting/)).toBeNull();
    // An answer shown on the assistant view raises nothing.
    act(() => native.emit("vyr:vyr", vyr(3, { vyrId: "vyr-1-2", status: "done", answer: "Yes." })));
    expect(within(olvarn()).queryByText(/waiting/)).toBeNull();
  });

  it("moves between the view tabs with the arrow keys, Home and End, and ignores them with a modifier", async () => {
    nativeSide();
    await mount();
    const tab = (name: string) => screen.getByRole("tab", { name });
    const steps: [string, Record<string, boolean>, string][] = [
      ["ArrowRight", {}, "TeleVyr"],
      ["ArrowRight", {}, "Olvarn"],
      ["ArrowLeft", {}, "TeleVyr"],
      ["Home", {}, "Olvarn"],
      ["End", {}, "TeleVyr"],
      ["Home", { ctrlKey: true }, "TeleVyr"],
      ["ArrowLeft", { shiftKey: true }, "TeleVyr"],
      ["ArrowLeft", { altKey: true }, "TeleVyr"],
      ["ArrowLeft", {}, "Olvarn"],
    ];
    tab("Olvarn").focus();
    for (const [key, modifiers, shows] of steps) {
      fireEvent.keyDown(document.activeElement!, { key, ...modifiers });
      expect([key, selected()]).toEqual([key, shows]);
      expect(document.activeElement).toBe(tab(shows));
    }
  });
});

describe("view tab keys", () => {
  const both: ViewTab[] = [
    { view: "assistant", tooltip: "" },
    { view: "televyr", tooltip: "" },
  ];
  const onlyTeleVyr: ViewTab[] = [
    { view: "assistant", tooltip: "", disabled: true },
    { view: "televyr", tooltip: "" },
  ];
  const press = (key: string, over: Record<string, boolean> = {}) => ({ key, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...over });
  it.each([
    ["ArrowRight cycles forward", both, "televyr", press("ArrowRight"), "assistant"],
    ["ArrowLeft cycles back", both, "assistant", press("ArrowLeft"), "televyr"],
    ["End picks the last", both, "assistant", press("End"), "televyr"],
    ["Home picks the first", both, "televyr", press("Home"), "assistant"],
    ["a disabled tab is skipped", onlyTeleVyr, "televyr", press("ArrowRight"), "televyr"],
    ["Home skips a disabled first tab", onlyTeleVyr, "televyr", press("Home"), "televyr"],
    ["from a disabled tab, the next enabled one", onlyTeleVyr, "assistant", press("ArrowRight"), "televyr"],
    ["Meta ignores the key", both, "assistant", press("End", { metaKey: true }), null],
    ["other keys are ignored", both, "assistant", press("ArrowDown"), null],
  ] as const)("%s", (_name, tabs, from, key, expected) => {
    expect(viewForKey(key, tabs, from)).toBe(expected);
  });
});

describe("what a screen reader hears of the overlay, and where focus goes", () => {
  it("starts with a level-one heading and focus in the message field", async () => {
    nativeSide();
    await mount();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Olvarn session");
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Message Olvarn" }));
    // Focus the page placed shows no tooltip; the user's own focus does.
    expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
    const field = screen.getByRole("textbox", { name: "Message Olvarn" });
    act(() => field.blur());
    act(() => field.focus());
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toContain("Type your question");
  });

  it("goes down its heading levels one at a time, with the transcript's lines and the menu open", async () => {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    act(() => native.emit("vyr:transcript", { turnId: "them-1-1", speaker: "them", text: "Hello.", isFinal: true, startMs: 0, endMs: 900 }));
    const show = screen.queryByRole("button", { name: "Show transcript" });
    if (show) fireEvent.click(show);
    // The levels that go down more than one step from the heading before.
    const skips = () => {
      const levels = [...document.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => Number(h.tagName[1]));
      expect(levels).toContain(3);
      return levels.filter((level, i) => level > (i === 0 ? 1 : levels[i - 1]! + 1));
    };
    expect(skips()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    await flush();
    expect(skips()).toEqual([]);
  });

  it("keeps focus on a channel button while its change is under way", async () => {
    const native = nativeSide();
    await mount();
    const release = native.hold("set_transcription");
    const them = screen.getByRole("button", { name: "Transcribe system audio" }) as HTMLButtonElement;
    them.focus();
    fireEvent.click(them);
    await flush();
    expect(them.getAttribute("aria-busy")).toBe("true");
    expect(them.disabled).toBe(false);
    expect(them.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(them);
    // A second press while it is under way asks nothing more.
    fireEvent.click(them);
    release();
    await flush();
    expect(native.callsOf("set_transcription")).toHaveLength(1);
    expect(them.getAttribute("aria-disabled")).toBeNull();
    expect(document.activeElement).toBe(them);
  });

  it("announces a new card and its finished answer once, not each word, and the other side's finished lines", async () => {
    const native = nativeSide();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe system audio" }));
    await flush();
    const news = screen.getByTestId("chat-news");
    const heard = () => [...screen.getByTestId("transcript-news").querySelectorAll("p")].map((p) => p.textContent);
    expect(news.getAttribute("role")).toBe("status");
    expect(screen.getByTestId("transcript-news").getAttribute("role")).toBe("log");

    const line = (turnId: string, speaker: string, text: string, isFinal: boolean) =>
      act(() => native.emit("vyr:transcript", { turnId, speaker, text, isFinal, startMs: 0, endMs: 900 }));
    line("them-1-1", "them", "How much", false);
    expect(heard()).toEqual([]);
    line("them-1-1", "them", "How much does the plan cost?", true);
    line("you-1-1", "you", "Good question.", true);
    expect(heard()).toEqual(["Them: How much does the plan cost?"]);
    // A finished line written again is not heard twice; only the latest few are kept.
    line("them-1-1", "them", "How much does the plan cost?", true);
    for (let n = 2; n <= 5; n += 1) line(`them-1-${n}`, "them", `Line ${n}.`, true);
    expect(heard()).toEqual(["Them: Line 3.", "Them: Line 4.", "Them: Line 5."]);

    act(() => native.emit("vyr:vyr", vyr(1)));
    expect(news.textContent).toBe("Question from the call: How much does the plan cost?");
    fireEvent.click(within(screen.getByTestId("chat-thread")).getByRole("button", { name: "Answer" }));
    await flush();
    act(() => native.emit("vyr:vyr", vyr(2, { status: "answering", answer: "It is" })));
    act(() => native.emit("vyr:vyr", vyr(3, { status: "answering", answer: "It is ten euros" })));
    expect(news.textContent).toBe("Question from the call: How much does the plan cost?");
    act(() => native.emit("vyr:vyr", vyr(4, { status: "done", answer: "It is **ten euros** a month." })));
    expect(news.textContent).toBe("Answer: It is ten euros a month.");
  });

  it("gives the listening error as an alert", async () => {
    const native = nativeSide();
    await mount();
    act(() => native.emit("vyr:listening-status", { ...listeningStatus(3), state: "error", message: "The sound server stopped answering." }));
    await flush();
    const show = screen.queryByRole("button", { name: "Show transcript" });
    if (show) fireEvent.click(show);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain("The sound server stopped answering.");
  });
});
