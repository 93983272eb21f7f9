import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { LibraryBackendContext } from "../library/backend";
import { createMemoryBackend, type MemoryBackend } from "../library/memoryBackend";
import { settle } from "../test/fakeNative";
import { blankButtons, glyphButtons } from "../test/glyphs";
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
    expect([glyphButtons(document.body), blankButtons(document.body)]).toEqual([[], []]);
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

  it("stays in edit mode with the status when Done editing's save fails or conflicts", async () => {
    clearMemory();
    const backend = createMemoryBackend({ scripts: { "pitch.md": "Hello" } }, true);
    const write = backend.write;
    await mount(backend, { initialScript: "pitch.md" });
    fireEvent.click(screen.getByRole("button", { name: "Edit script" }));
    const field = () => screen.getByLabelText("Script text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Hello, and welcome" } });
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    fireEvent.click(screen.getByRole("button", { name: "Done editing" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(field().value).toBe("Hello, and welcome");
    expect(screen.getByText("Not saved. The disk is full. Free some space and retry.")).toBeTruthy();

    backend.write = write;
    backend.touch("scripts", "pitch.md", "Changed elsewhere");
    fireEvent.click(screen.getByRole("button", { name: "Done editing" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByText("This file changed on disk.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep mine" }));
    for (let i = 0; i < 3; i++) await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Done editing" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.queryByLabelText("Script text")).toBeNull();
    expect(screen.getByRole("button", { name: "Edit script" })).toBeTruthy();
    expect(backend.files.scripts.get("pitch.md")?.text).toBe("Hello, and welcome");
  });

  it("asks before the notes pane opens another note over one whose save failed", async () => {
    clearMemory();
    localStorage.setItem("vyr.noteMode.overlay", "source");
    const backend = createMemoryBackend({ notes: { "a.md": "A", "b.md": "B" } });
    await mount(backend);
    fireEvent.click(screen.getByRole("tab", { name: "Notes" }));
    for (let i = 0; i < 2; i++) await act(settle);
    fireEvent.click(screen.getByRole("treeitem", { name: "a" }));
    for (let i = 0; i < 3; i++) await act(settle);
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "A and more" } });
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    fireEvent.blur(field());
    for (let i = 0; i < 3; i++) await act(settle);
    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    const ask = screen.getByRole("alertdialog", { name: "Your changes to “a” aren't saved" });
    fireEvent.click(within(ask).getByRole("button", { name: "Keep editing" }));
    expect(field().value).toBe("A and more");
    fireEvent.click(screen.getByRole("treeitem", { name: "b" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Discard changes" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(field().value).toBe("B");
  });

  it("marks a note whose save failed in the side panel and the note picker, and asks before renaming it", async () => {
    clearMemory();
    localStorage.setItem("vyr.noteMode.overlay", "source");
    const backend = createMemoryBackend({ notes: { "a.md": "A", "b.md": "B" } });
    await mount(backend);
    fireEvent.click(screen.getByRole("tab", { name: "Notes" }));
    for (let i = 0; i < 2; i++) await act(settle);
    fireEvent.click(screen.getByRole("treeitem", { name: "a" }));
    for (let i = 0; i < 3; i++) await act(settle);
    const field = () => screen.getByLabelText("Note text") as HTMLTextAreaElement;
    const write = backend.write;
    backend.write = () => Promise.reject(new Error("The disk is full. Free some space and retry."));
    fireEvent.change(field(), { target: { value: "A and more" } });
    fireEvent.blur(field());
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByRole("treeitem", { name: "a Unsaved" })).toBeTruthy();
    const picker = screen.getByRole("combobox", { name: "Choose a note" }) as HTMLSelectElement;
    expect([...picker.options].map((o) => o.textContent)).toEqual(["a · Unsaved", "b"]);

    fireEvent.click(screen.getByRole("button", { name: "Rename a" }));
    const ask = screen.getByRole("alertdialog", { name: "Your changes to “a” aren't saved" });
    expect(screen.queryByRole("dialog", { name: "Rename note" })).toBeNull();
    backend.write = write;
    fireEvent.click(within(ask).getByRole("button", { name: "Save again" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(backend.files.notes.get("a.md")?.text).toBe("A and more");
    expect(screen.getByRole("dialog", { name: "Rename note" })).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog", { name: "Rename note" })).getByRole("button", { name: "Cancel" }));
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

  it("names an answer's sources as the chat does, each once, never by their internal reference", () => {
    const source = (sourceRef: string, name: string) => ({ sourceRef, knowledgeBaseId: "kb", documentId: `d-${sourceRef}`, name, indexRevision: 1, chunkPosition: 0 });
    const citations = [
      { sourceRef: "S1", quote: "Refunds within 14 days.", page: 2, heading: "", source: source("S1", "Policy") },
      { sourceRef: "S1", quote: "Ask support.", page: 2, heading: "", source: source("S1", "Policy") },
      { sourceRef: "S2", quote: "Setup takes a day.", page: null, heading: "Setup", source: source("S2", "Guide") },
      { sourceRef: "S3", quote: "Plans renew.", page: null, heading: "", source: source("S3", "Terms") },
    ];
    const [item] = answerList([exchange({ id: "a", answer: "Yes, within 14 days.", citations })]);
    expect(item!.text).toBe("Yes, within 14 days.\n\nSource: Policy · page 2, Guide · Setup, Terms");
  });

  it("summarises a long answer into a lead and list headlines, without the source line", () => {
    const filler = "This sentence adds enough words to pass the sixty word mark for the summary rule. ".repeat(5);
    const text = `Start with the read patterns. ${filler}\n\n- **Cache reads**: keep hot keys near the service.\n- Expire writes - never serve stale balances.\n\nSource: design notes`;
    expect(answerSummary(text)).toEqual({ lead: "Start with the read patterns.", points: ["Cache reads", "Expire writes"] });
    expect(answerSummary("Too short to summarise.")).toBeNull();
  });
});
