// The Meetings page's first paint with 1,000 meetings, and the opening of a one-hour meeting, in
// the front end's real pages on the tunnel (jsdom; figures are medians over the runs).

import { act, cleanup, render } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterAll, it } from "vitest";
import MeetingsPage from "../../web/src/meetings/MeetingsPage";
import { MeetingRoute } from "../../web/src/meetings/MeetingPage";
import { parseMeetingDetail, speakerLabels, transcriptRuns } from "../../web/src/meetings/meetingModel";
import { FakeNative } from "../../web/src/test/fakeNative";
import { StartSessionContext } from "../../web/src/lib/startSession";

const RUNS = 15;
const results: string[] = [];

const uuid = (n: number) => `0a1b2c3d-4e5f-4a6b-8c7d-${n.toString(16).padStart(12, "0")}`;

function meetings(count: number) {
  const start = Date.parse("2026-12-01T09:00:00Z");
  return Array.from({ length: count }, (_, i) => ({
    id: uuid(i + 1),
    title: i % 3 === 0 ? null : `Call number ${i + 1}`,
    notesTitle: i % 3 === 0 ? `Notes title ${i + 1}` : null,
    status: "ended",
    notesStatus: ["ready", "failed", "empty", "ready"][i % 4],
    agentId: null,
    agentName: i % 2 ? "Sales call" : null,
    startedAt: new Date(start - i * 3_600_000).toISOString(),
    endedAt: new Date(start - i * 3_600_000 + 1_800_000).toISOString(),
    turnCount: 300,
    vyrCount: 4,
    messageCount: 2,
    namedSpeakers: i % 5,
    notesRewrites: 0,
  }));
}

// One hour of talk: a turn every 3 s, "you" and four voices matched to persons.
function hourMeeting() {
  const turns = Array.from({ length: 1200 }, (_, i) => {
    const them = i % 2 === 0;
    const voice = (i % 8) / 2 + 1;
    return {
      turnId: `t-1765724400-${i}`,
      speaker: them ? "them" : "you",
      text: `Line ${i} of the call, with a few words about pricing, the roadmap and who does what next.`,
      startMs: i * 3000,
      endMs: i * 3000 + 2800,
      voice: them ? voice : null,
      person: them ? voice : null,
    };
  });
  return {
    ...meetings(1)[0],
    id: uuid(9999),
    startedAt: "2026-12-01T09:00:00Z",
    endedAt: "2026-12-01T10:00:00Z",
    turnCount: turns.length,
    agentExists: false,
    notes: {
      status: "ready",
      failure: null,
      overview: "An hour on pricing and the roadmap.",
      topics: Array.from({ length: 12 }, (_, i) => ({ title: `Topic ${i}`, startMs: i * 300_000, points: ["A point.", "Another point."] })),
      actionItems: Array.from({ length: 10 }, (_, i) => ({ owner: i % 2 ? "You" : "Dana", task: `Task ${i}`, due: "" })),
      truncated: false,
      writtenAt: null,
      instructions: null,
    },
    speakerNames: { "them:p:1": "Dana" },
    speakerGroups: {},
    speakerSimilarity: { persons: [1, 2, 3, 4], scores: [[1, 0.5, 0.1, 0.2], [0.5, 1, 0.1, 0.1], [0.1, 0.1, 1, 0.3], [0.2, 0.1, 0.3, 1]] },
    turns,
    vyrs: Array.from({ length: 20 }, (_, i) => ({ vyrId: `v${i}`, status: "done", mode: "auto", kind: null, question: `Question ${i}?`, answer: "An **answer**.", triggerTurnIds: [], questionEndMs: null, createdAt: new Date(Date.parse("2026-12-01T09:00:00Z") + i * 180_000).toISOString() })),
    messages: [],
  };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const fmt = (ms: number) => `${ms.toFixed(1)} ms`;

async function until(check: () => boolean) {
  for (let i = 0; i < 10_000 && !check(); i++) await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

afterAll(() => {
  console.log(`\nMeetings pages benchmark (${RUNS} runs, median)\n${results.join("\n")}\n`);
});

it("Meetings page with 1,000 meetings: mount to every row shown", async () => {
  const body = { meetings: meetings(1000), total: 1000 };
  const times: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const native = new FakeNative().install();
    native.handle("api_request", () => ({ status: 200, body: JSON.parse(JSON.stringify(body)) }));
    const t0 = performance.now();
    render(
      <StartSessionContext.Provider value={() => {}}>
        <MemoryRouter initialEntries={["/meetings"]}>
          <MeetingsPage />
        </MemoryRouter>
      </StartSessionContext.Provider>,
    );
    await until(() => document.querySelectorAll("tr[data-meeting]").length === 1000);
    times.push(performance.now() - t0);
    cleanup();
    FakeNative.uninstall();
  }
  results.push(`first paint, 1,000 meetings: ${fmt(median(times))} (min ${fmt(Math.min(...times))})`);
});

it("Opening a one-hour meeting: mount to its transcript shown", async () => {
  const meeting = hourMeeting();
  const rules: number[] = [];
  const times: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const copy = JSON.parse(JSON.stringify(meeting));
    const p0 = performance.now();
    const detail = parseMeetingDetail(copy)!;
    transcriptRuns(detail.turns, speakerLabels(detail.turns, detail.speakerGroups, detail.speakerNames));
    rules.push(performance.now() - p0);

    const native = new FakeNative().install();
    native.handle("api_request", () => ({ status: 200, body: { meeting: JSON.parse(JSON.stringify(meeting)) } }));
    const t0 = performance.now();
    render(
      <MemoryRouter initialEntries={[`/meetings/${meeting.id}`]}>
        <Routes>
          <Route path="/meetings/:id" element={<MeetingRoute />} />
        </Routes>
      </MemoryRouter>,
    );
    await until(() => document.querySelectorAll("p[data-turn]").length === 1200);
    times.push(performance.now() - t0);
    cleanup();
    FakeNative.uninstall();
  }
  results.push(`one-hour meeting (1,200 turns): ${fmt(median(times))} to show (min ${fmt(Math.min(...times))}); parse, labels and runs alone ${fmt(median(rules))}`);
});
