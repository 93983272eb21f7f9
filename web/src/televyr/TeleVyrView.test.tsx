import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { LibraryBackendContext } from "../library/backend";
import { createMemoryBackend, type MemoryBackend } from "../library/memoryBackend";
import { settle } from "../test/fakeNative";
import { answerLabel, answerList, answerSummary, cutLabel } from "./answers";
import { clearMemory, readMemory } from "./memory";
import { TeleVyrView, type TeleVyrViewProps } from "./TeleVyrView";
import type { Exchange } from "../overlay/chatModel";

async function mount(backend: MemoryBackend, props: Partial<TeleVyrViewProps> = {}) {
  const view = render(
    <LibraryBackendContext.Provider value={backend}>
      <TeleVyrView active playSignal={0} answers={false} voiceFollow={false} {...props} />
    </LibraryBackendContext.Provider>,
  );
  for (let i = 0; i < 3; i++) await act(settle);
  return view;
}

const exchange = (over: Partial<Exchange>): Exchange => ({ id: "e", question: "", quotes: [], answer: "", status: "done", ...over });

describe("TeleVyr view", () => {
  it("keeps the open script through a rename of its folder, in the view and in the memory", async () => {
    clearMemory();
    const backend = createMemoryBackend({ scripts: { "Talks/pitch.md": "# Hello\n\nGood morning." } }, true);
    await mount(backend, { initialScript: "Talks/pitch.md" });
    expect(screen.getByRole("heading", { name: "pitch" })).toBeTruthy();
    // Picking the folder selects it and toggles it: twice leaves it open.
    fireEvent.click(screen.getByRole("treeitem", { name: "Talks" }));
    fireEvent.click(screen.getByRole("treeitem", { name: "Talks" }));
    fireEvent.click(screen.getByRole("button", { name: "Rename Talks" }));
    const field = within(screen.getByRole("dialog")).getByLabelText("Name");
    fireEvent.change(field, { target: { value: "Keynotes" } });
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Rename" }));
    for (let i = 0; i < 4; i++) await act(settle);
    expect(screen.getByText("Renamed.")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "pitch" })).toBeTruthy();
    expect(readMemory(true).script).toBe("Keynotes/pitch.md");
    expect(readMemory(true).expanded.scripts).toContain("Keynotes");
  });

  it("empties the notes pane when the open note's folder is deleted", async () => {
    clearMemory();
    const backend = createMemoryBackend({ notes: { "Calls/acme.md": "Agenda" } });
    await mount(backend);
    fireEvent.click(screen.getByRole("tab", { name: "Notes" }));
    for (let i = 0; i < 2; i++) await act(settle);
    fireEvent.click(screen.getByRole("treeitem", { name: "Calls" }));
    fireEvent.click(screen.getByRole("treeitem", { name: "acme" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByRole("combobox", { name: "Choose a note" })).toBeTruthy();
    fireEvent.click(screen.getByRole("treeitem", { name: "Calls" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Calls" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
    for (let i = 0; i < 4; i++) await act(settle);
    expect(screen.getByText("No note open.")).toBeTruthy();
  });

  it("opens a session without a script on the answers and shows a dot only while another source shows", async () => {
    clearMemory();
    const backend = createMemoryBackend({ scripts: { "a.md": "A" } }, true);
    const first = [{ id: "1", label: "Why?", text: "Because.", streaming: false }];
    const view = await mount(backend, { answers: true, answerItems: first });
    expect(screen.getByRole("button", { name: "Answers" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Script" }));
    const more = [{ id: "2", label: "How?", text: "Like this.", streaming: false }, ...first];
    view.rerender(
      <LibraryBackendContext.Provider value={backend}>
        <TeleVyrView active playSignal={0} answers voiceFollow={false} answerItems={more} />
      </LibraryBackendContext.Provider>,
    );
    expect(screen.getByText("A new answer is waiting.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Answers/ }));
    expect(screen.queryByText("A new answer is waiting.")).toBeNull();
  });
});

describe("answers", () => {
  it.each([
    [{ question: "Go into more detail on that." }, "Follow up"],
    [{ question: "  What   about\nprice? " }, "What about price?"],
    [{ quotes: [{ id: "q", text: "we need it by Friday" }] }, "“we need it by Friday”"],
    [{ transcript: { seconds: 30, lines: [] } }, "Transcript"],
    [{}, "Answer"],
  ])("labels %j as %j", (over, label) => expect(answerLabel(exchange(over))).toBe(label));

  it("cuts long labels back to a late space", () => {
    const label = cutLabel("Could you explain how the migration to the new hosting provider changed our margins this quarter");
    expect(label).toBe("Could you explain how the migration to the new hosting…");
    expect(label.length).toBeLessThanOrEqual(60);
  });

  it("lists streaming and answered exchanges, newest first", () => {
    const list = answerList([
      exchange({ id: "a", answer: "First." }),
      exchange({ id: "b", answer: "", status: "error" }),
      exchange({ id: "c", answer: "", status: "streaming" }),
    ]);
    expect(list.map((a) => [a.id, a.streaming])).toEqual([["c", true], ["a", false]]);
  });

  it("summarises a long answer into a lead and list headlines, without the source line", () => {
    const filler = "This sentence adds enough words to pass the sixty word mark for the summary rule. ".repeat(5);
    const text = `Start with the read patterns. ${filler}\n\n- **Cache reads**: keep hot keys near the service.\n- Expire writes - never serve stale balances.\n\nSource: design notes`;
    expect(answerSummary(text)).toEqual({ lead: "Start with the read patterns.", points: ["Cache reads", "Expire writes"] });
    expect(answerSummary("Too short to summarise.")).toBeNull();
  });
});
