import { describe, expect, it } from "vitest";
import type { TourId } from "../lib/storage";
import {
  agentStepOnPage,
  agentTutorialIndex,
  isInteractive,
  markTourDone,
  moveFrom,
  readToursDone,
  returnPath,
  shouldRunDashboardTour,
  stepComplete,
  tooltipView,
  tutorialsFor,
  waitMsOf,
  TUTORIALS,
  type TourStep,
} from "./tourRules";
import { agentSteps, dashboardSteps, sessionSteps, televyrSteps } from "./tourSteps";
import { DEFAULT_BINDINGS } from "../lib/shortcuts";
import { hidingClaims } from "../test/privacyClaims";
import type { PracticeProgress } from "./practiceEngine";

const base: TourStep = { id: "s", target: "body", title: "T", body: "B" };
const idle: PracticeProgress = { themOn: false, youOn: false, lines: 0, vyrAnswered: 0, chatAnswered: 0 };

describe("tour steps", () => {
  it.each([
    ["no waitFor", {}, false],
    ["waitFor", { waitFor: "Press it." }, true],
    ["waitFor but not interactive", { waitFor: "Press it.", interactive: false }, false],
    ["interactive without waitFor", { interactive: true }, true],
  ])("interaction: %s", (_name, extra, expected) => {
    expect(isInteractive({ ...base, ...extra })).toBe(expected);
  });

  it("waits 1500 ms for a target unless the step says otherwise", () => {
    expect(waitMsOf(base)).toBe(1500);
    expect(waitMsOf({ ...base, waitMs: 20_000 })).toBe(20_000);
  });

  it.each([
    ["first of three", base, 0, 3, { count: "1 of 3", skip: true, back: false, secondary: null, primary: "Next" }],
    ["middle", base, 1, 3, { count: "2 of 3", skip: true, back: true, secondary: null, primary: "Next" }],
    ["last", base, 2, 3, { count: "3 of 3", skip: false, back: true, secondary: null, primary: "Done" }],
    ["last with labels", { ...base, primary: "Finish tutorial", secondary: "Not now" }, 2, 3, { count: "3 of 3", skip: false, back: true, secondary: "Not now", primary: "Finish tutorial" }],
    ["secondary only on the last step", { ...base, secondary: "Not now" }, 0, 3, { count: "1 of 3", skip: true, back: false, secondary: null, primary: "Next" }],
    ["a single step", base, 0, 1, { count: "1 of 1", skip: false, back: false, secondary: null, primary: "Done" }],
  ])("tooltip: %s", (_name, step, index, total, expected) => {
    expect(tooltipView(step, index, total)).toEqual(expected);
  });

  it.each([
    [0, "forward", 5, { kind: "go", index: 1 }],
    [3, "forward", 5, { kind: "go", index: 4 }],
    [4, "forward", 5, { kind: "end", how: "done" }],
    [3, "backward", 5, { kind: "go", index: 2 }],
    // Nothing lies before the first step: the tour turns forward again.
    [0, "backward", 5, { kind: "go", index: 1 }],
  ] as const)("moving on from %i %s of %i", (index, direction, total, expected) => {
    expect(moveFrom(index, direction, total)).toEqual(expected);
  });

  it("advances the practice steps on the progress they wait for", () => {
    const steps = sessionSteps({}, null);
    const byId = (id: string) => steps.find((s) => s.id === id);
    expect(stepComplete(byId("system-audio"), { ...idle, themOn: true }, idle)).toBe(true);
    expect(stepComplete(byId("system-audio"), { ...idle, youOn: true }, idle)).toBe(false);
    expect(stepComplete(byId("question"), { ...idle, vyrAnswered: 1 }, idle)).toBe(true);
    // An answer finished before the step began does not count for it.
    expect(stepComplete(byId("question"), { ...idle, vyrAnswered: 1, lines: 4 }, { ...idle, vyrAnswered: 1 })).toBe(false);
    expect(stepComplete(byId("composer"), { ...idle, chatAnswered: 1 }, idle)).toBe(true);
    expect(stepComplete(byId("welcome"), { ...idle, themOn: true, chatAnswered: 3 }, idle)).toBe(false);
    expect(stepComplete(undefined, idle, idle)).toBe(false);
  });

  it("names the agent just made on the welcome step, and the user's own keys", () => {
    const steps = sessionSteps({ answer: "Ctrl+Shift+K" }, "Sales coach");
    expect(steps[0]!.body).toContain("It answers as Sales coach, the agent you just made.");
    expect(sessionSteps({}, null)[0]!.body).not.toContain("It answers as");
    expect(steps.find((s) => s.id === "question")!.body).toContain("Ctrl+Shift+K");
    expect(steps.map((s) => s.id)).toEqual([
      "welcome", "system-audio", "microphone", "transcript", "question", "insights", "composer",
      "screenshot", "send-transcript", "views", "menu", "window", "end",
    ]);
    const end = steps[steps.length - 1]!;
    expect([end.primary, isInteractive(end)]).toEqual(["Finish tutorial", false]);
  });
});

describe("completed tours", () => {
  it("stores known tours once each in the fixed order, per user", () => {
    markTourDone("u1", "televyr");
    markTourDone("u1", "dashboard");
    markTourDone("u1", "televyr");
    expect(JSON.parse(localStorage.getItem("vyr.tours.u1")!)).toEqual(["dashboard", "televyr"]);
    expect([...readToursDone("u2")]).toEqual([]);
    markTourDone(null, "televyr");
    expect(JSON.parse(localStorage.getItem("vyr.tours.guest")!)).toEqual(["televyr"]);
  });

  it("ignores unknown ids and unreadable records", () => {
    localStorage.setItem("vyr.tours.u3", JSON.stringify(["session", "bogus", 4]));
    expect([...readToursDone("u3")]).toEqual(["session"]);
    localStorage.setItem("vyr.tours.u4", "{not json");
    expect([...readToursDone("u4")]).toEqual([]);
  });

  it.each([
    ["created on the first day", [], "2026-09-28T00:00:00Z", true],
    ["created later", [], "2026-11-02T10:00:00Z", true],
    ["created the moment before", [], "2026-09-27T23:59:59.999Z", false],
    ["already done", ["dashboard"], "2026-11-02T10:00:00Z", false],
    ["other tours done", ["session"], "2026-11-02T10:00:00Z", true],
    ["no creation time", [], null, false],
    ["unreadable creation time", [], "yesterday", false],
  ] as [string, TourId[], string | null, boolean][])("dashboard tour: %s", (_name, done, createdAt, expected) => {
    expect(shouldRunDashboardTour(new Set(done), createdAt)).toBe(expected);
  });
});

describe("tutorials", () => {
  it.each([
    [{ from: "/dashboard" }, "/dashboard"],
    [{ from: "/notes" }, "/notes"],
    [{ from: "/scripts" }, "/scripts"],
    [{ from: "/tutorials" }, "/tutorials"],
    [{ from: "/settings" }, "/tutorials"],
    [{ from: "https://example.com" }, "/tutorials"],
    [null, "/tutorials"],
    ["/dashboard", "/tutorials"],
  ])("returns from %j to %s", (state, expected) => {
    expect(returnPath(state)).toBe(expected);
  });

  it("offers signed-out users only the TeleVyr tutorial", () => {
    expect(tutorialsFor(false).map((t) => t.id)).toEqual(["televyr"]);
    expect(tutorialsFor(true).map((t) => [t.id, t.path])).toEqual([
      ["session", "/tutorial/session"],
      ["custom-agent", "/tutorials/agents"],
      ["televyr", "/tutorial/televyr"],
    ]);
  });

  it.each([
    [0, false, 0, true],
    [3, false, 3, true],
    [2, true, 4, false],
    [4, true, 4, true],
    [6, true, 6, true],
    [6, false, 6, false],
  ])("agent tutorial: step %i with an agent page %s goes to %i, shown %s", (index, onAgentPage, expected, shown) => {
    expect(agentTutorialIndex(index, onAgentPage)).toBe(expected);
    expect(agentStepOnPage(index, onAgentPage)).toBe(shown);
  });
});

describe("what the tours say about screen share", () => {
  const none = () => {};
  it.each<[string, readonly { title: string; body?: string; description?: string }[]]>([
    ["the session tour", sessionSteps(DEFAULT_BINDINGS, "Coach")],
    ["the TeleVyr tour in the workspace", televyrSteps(DEFAULT_BINDINGS, "workspace")],
    ["the TeleVyr tour in the overlay", televyrSteps(DEFAULT_BINDINGS, "overlay")],
    ["the dashboard tour", dashboardSteps(none, none)],
    ["the agent tour", agentSteps(none, none)],
    ["the tutorials list", TUTORIALS],
  ])("%s promises no hiding the desktop may not give", (_name, items) => {
    const text = items.map((i) => `${i.title}. ${i.body ?? i.description ?? ""}`).join(" ");
    expect(hidingClaims(text)).toEqual([]);
  });
});
