import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { blankButtons, glyphButtons } from "../test/glyphs";
import { namesWithoutLabel } from "../test/names";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MeetingRoute } from "./MeetingPage";
import MeetingsPage from "./MeetingsPage";
import { StartSessionContext } from "../lib/startSession";
import { FakeNative, settle } from "../test/fakeNative";
import { summary } from "../test/recordFixtures";

const ID = summary().id;
const turn = (turnId: string, startMs: number, speaker: "you" | "them", text: string, person: number | null = null) => ({
  turnId, speaker, text, startMs, endMs: startMs + 500, voice: person, person,
});

const detail = (over: Record<string, unknown> = {}) => ({
  ...summary(),
  agentExists: false,
  notes: { status: "ready", failure: null, overview: "Agreed.", topics: [], actionItems: [], truncated: false, writtenAt: null, instructions: null },
  speakerNames: {},
  speakerGroups: {},
  speakerSimilarity: null,
  turns: [turn("t-1-1", 0, "them", "Hello there.", 1), turn("t-1-2", 1000, "you", "Hi."), turn("t-1-3", 2000, "them", "Shall we start?", 2)],
  vyrs: [],
  messages: [],
  ...over,
});

function Where() {
  const location = useLocation();
  return <p data-testid="where">{location.pathname + JSON.stringify(location.state ?? null)}</p>;
}

async function open(path = `/meetings/${ID}`) {
  render(
    <StartSessionContext.Provider value={() => {}}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/meetings" element={<><MeetingsPage /><Where /></>} />
          <Route path="/meetings/:id" element={<MeetingRoute />} />
        </Routes>
      </MemoryRouter>
    </StartSessionContext.Provider>,
  );
  await act(settle);
}

afterEach(() => {
  vi.useRealTimers();
  FakeNative.uninstall();
});

describe("meeting page", () => {
  it("offers the regenerate items disabled once 5 rewrites are used", async () => {
    new FakeNative().install().handle("api_request", () => ({ status: 200, body: { meeting: detail({ notesRewrites: 5 }) } }));
    await open();
    const menu = screen.getByRole("button", { name: "Meeting options" });
    expect([menu.querySelector("svg") !== null, glyphButtons(menu.parentElement!)]).toEqual([true, []]);
    // One menu holds every action on the meeting.
    expect(Array.from(document.querySelectorAll('[aria-haspopup="menu"]'), (b) => b.getAttribute("aria-label"))).toEqual(["Meeting options"]);
    fireEvent.click(menu);
    const item = screen.getByRole("menuitem", { name: "Regenerate notes (limit reached)" }) as HTMLButtonElement;
    expect(item.disabled).toBe(true);
    expect((screen.getByRole("menuitem", { name: "Regenerate with instructions…" }) as HTMLButtonElement).disabled).toBe(true);
    const copy = screen.getByRole("button", { name: "Copy notes" });
    expect(copy.querySelector("svg")).not.toBeNull();
    const card = copy.closest("section") as HTMLElement;
    expect([glyphButtons(card), blankButtons(card)]).toEqual([[], []]);
  });

  it("refreshes every 3 seconds while notes are queued, until they are ready", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const replies = [detail({ notesStatus: "queued", notes: { ...detail().notes, status: "queued", overview: null } }), detail({ notesStatus: "queued", notes: { ...detail().notes, status: "queued", overview: null } }), detail()];
    const native = new FakeNative().install();
    native.handle("api_request", () => ({ status: 200, body: { meeting: replies.shift() ?? detail() } }));
    await open();
    expect(screen.getByText("Olvarn is writing the notes…")).toBeTruthy();
    const gets = () => native.calls.filter((c) => c.cmd === "api_request").length;
    expect(gets()).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(gets()).toBe(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(gets()).toBe(3);
    expect(screen.getByText("Agreed.")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(9000);
    });
    expect(gets()).toBe(3);
  });

  it("returns to the list with the notice when the meeting was already deleted elsewhere", async () => {
    const native = new FakeNative().install();
    native.handle("api_request", (args) => {
      if (args.method === "DELETE") return { status: 404, body: { reason: "meeting-not-found" } };
      if (args.path === "/meetings") return { status: 200, body: { meetings: [], total: 0 } };
      return { status: 200, body: { meeting: detail({ title: "Weekly" }) } };
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Meeting options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete meeting" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await act(settle);
    expect(screen.getByText("Weekly was deleted.")).toBeTruthy();
    // The notice is shown once: the navigation state is cleared.
    expect(screen.getByTestId("where").textContent).toBe("/meetingsnull");
  });

  it("shows the missing state for an id that is not a UUID without asking the server", async () => {
    const native = new FakeNative().install();
    await open("/meetings/ABC");
    expect(screen.getByText("That meeting no longer exists.")).toBeTruthy();
    expect(native.calls.filter((c) => c.cmd === "api_request")).toEqual([]);
  });
});

describe("meetings page", () => {
  const second = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const unreadable = { id: "not-a-meeting" };
  // [what, listed records, the server's total, the count shown, rows, the note, whether the list reads as empty]
  it.each([
    ["all readable", [summary()], 1, "1 meeting", 1, null, false],
    ["one unreadable beside a readable one", [summary(), unreadable], 2, "1 meeting", 1, "1 meeting could not be shown: the server sent it in a form Olvarn can't read.", false],
    ["only unreadable ones", [unreadable, unreadable], 2, null, 0, "2 meetings could not be shown: the server sent them in a form Olvarn can't read.", false],
    ["more on the server than listed, one unreadable", [summary(), summary({ id: second }), unreadable], 12, "11 meetings", 2, "1 meeting could not be shown: the server sent it in a form Olvarn can't read.", false],
    ["a total below what is listed", [summary(), summary({ id: second }), unreadable], 1, "2 meetings", 2, "1 meeting could not be shown: the server sent it in a form Olvarn can't read.", false],
    ["nothing", [], 0, null, 0, null, true],
  ] as const)("%s: counts only what it shows and says what it could not", async (_what, records, total, count, rows, note, empty) => {
    new FakeNative().install().handle("api_request", () => ({ status: 200, body: { meetings: records, total } }));
    await open("/meetings");
    const section = screen.getByRole("region", { name: /Your meetings/ });
    expect(section.querySelector(".chip")?.textContent ?? null).toBe(count);
    expect(section.querySelectorAll("tbody tr")).toHaveLength(rows);
    expect(screen.queryByText(/could not be shown/)?.textContent ?? null).toBe(note);
    expect(screen.queryByText("No meetings yet") !== null).toBe(empty);
  });
});

describe("name speakers dialog", () => {
  it("moves a typed name to an unnamed target, disables grouping without a matrix and saves the merge", async () => {
    const native = new FakeNative().install();
    const sent: Record<string, unknown>[] = [];
    let stored = detail();
    native.handle("api_request", (args) => {
      if (args.method === "PATCH") {
        sent.push(args.body as Record<string, unknown>);
        stored = { ...stored, ...(args.body as object), namedSpeakers: 1 };
        return { status: 200, body: { meeting: summary({ namedSpeakers: 1 }) } };
      }
      if (args.method === "POST") return { status: 202, body: null };
      return { status: 200, body: { meeting: stored } };
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Name Speaker 2" }));
    const dialog = within(screen.getByRole("dialog", { name: "Name speakers" }));
    expect((dialog.getByRole("button", { name: "Group voices" }) as HTMLButtonElement).closest("fieldset")!.disabled).toBe(true);
    expect(dialog.getByText("This meeting was saved without voice matching, so group the voices with “Same person as”.")).toBeTruthy();
    expect(document.activeElement).toBe(dialog.getByLabelText("Name for Speaker 2"));

    fireEvent.change(dialog.getByLabelText("Name for Speaker 2"), { target: { value: "Bo" } });
    const row = document.querySelector('.speaker-row[data-speaker="them:p:2"]') as HTMLElement;
    fireEvent.change(within(row).getByLabelText("Same person as"), { target: { value: "them:p:1" } });
    expect(within(row).getByText("Merged into Bo")).toBeTruthy();
    expect((dialog.getByLabelText("Name for Speaker 1") as HTMLInputElement).value).toBe("Bo");

    fireEvent.click(dialog.getByRole("button", { name: "Save names" }));
    await act(settle);
    expect(sent).toEqual([{ speakerNames: { "them:p:1": "Bo" }, speakerGroups: { "them:p:2": "them:p:1" } }]);
    expect(screen.getByText("Names saved. Olvarn is rewriting the notes with them.")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^Name / }).map((b) => b.textContent)).toEqual(["Bo", "You", "Bo"]);
  });

  it("ignores stored groups that form a cycle", async () => {
    new FakeNative().install().handle("api_request", () => ({
      status: 200,
      body: { meeting: detail({ speakerGroups: { "them:p:1": "them:p:2", "them:p:2": "them:p:1" } }) },
    }));
    await open();
    expect(screen.getAllByRole("button", { name: /^Name / }).map((b) => b.textContent)).toEqual(["Speaker 1", "You", "Speaker 2"]);
  });

  it("names each suggested Same person by what it shows and which voices it puts together", async () => {
    // Two voices that sound alike: each row suggests the other.
    new FakeNative().install().handle("api_request", () => ({
      status: 200,
      body: { meeting: detail({ speakerSimilarity: { persons: [1, 2], scores: [[1, 0.8], [0.8, 1]] } }) },
    }));
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Name Speaker 2" }));
    const dialog = screen.getByRole("dialog", { name: "Name speakers" });
    const same = within(dialog).getAllByRole("button", { name: /^Same person/ });
    expect(same.map((b) => b.getAttribute("aria-label"))).toEqual(["Same person: put Speaker 1 with Speaker 2", "Same person: put Speaker 2 with Speaker 1"]);
    expect(namesWithoutLabel(dialog)).toEqual([]);
  });
});
