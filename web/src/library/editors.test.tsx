import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { flushPendingWork } from "../lib/pendingWork";
import { StartSessionContext } from "../lib/startSession";
import { settle } from "../test/fakeNative";
import { LibraryPage } from "./LibraryPage";
import { describe, expect, it } from "vitest";
import { createMemoryBackend } from "./memoryBackend";
import { LibraryBackendContext } from "./backend";
import { NoteEditor } from "./editors";
import { blankButtons, glyphButtons } from "../test/glyphs";

describe("note editor", () => {
  it("converts rich edits back to Markdown, at the latest when focus leaves, and saves before switching modes", () => {
    const calls: string[] = [];
    const view = (value: string) => (
      <LibraryBackendContext.Provider value={createMemoryBackend()}>
        <NoteEditor
          surface="overlay"
          kind="notes"
          path="call.md"
          value={value}
          save={{ state: "idle" }}
          onChange={(text) => calls.push(`change:${text}`)}
          onBlur={() => calls.push("flush")}
        />
      </LibraryBackendContext.Provider>
    );
    render(view("Hello **there**\n\n- [x] done"));
    const region = screen.getByRole("textbox", { name: "Note text" });
    expect(region.querySelector("strong")?.textContent).toBe("there");
    expect(region.querySelector(".md-check--done")).not.toBeNull();
    region.querySelector("p")?.append(" <friend>");
    fireEvent.input(region);
    expect(calls).toEqual([]);
    fireEvent.blur(region);
    expect(calls).toEqual(["change:Hello **there** <friend>\n\n- [x] done", "flush"]);

    fireEvent.click(screen.getByRole("button", { name: "Markdown source" }));
    expect(calls[calls.length - 1]).toBe("flush");
    expect(localStorage.getItem("vyr.noteMode.overlay")).toBe("source");
    expect((screen.getByRole("textbox", { name: "Note text" }) as HTMLTextAreaElement).value).toBe("Hello **there**\n\n- [x] done");
  });

  it.each(["rich", "source"])("draws the %s toolbar's icons with the icon library", (mode) => {
    localStorage.setItem("vyr.noteMode.page", mode);
    const { container } = render(
      <LibraryBackendContext.Provider value={createMemoryBackend()}>
        <NoteEditor surface="page" kind="notes" path="call.md" value="" save={{ state: "idle" }} onChange={() => {}} />
      </LibraryBackendContext.Provider>,
    );
    expect(container.querySelectorAll("[role=toolbar] button").length).toBeGreaterThan(8);
    expect([glyphButtons(container), blankButtons(container)]).toEqual([[], []]);
  });

  it("changes nothing but the edited block on the first keystroke in rich mode", () => {
    const note = [
      "![web](https://example.com/a.png)", "", "![up](../shared/b.png)", "", "\\~\\~not struck\\~\\~ and snake_case", "",
      "```sh", "ls -la", "```", "", "1) one", "   continued", "2) two", "", "#### Small", "", "Last line",
    ].join("\n");
    const changes: string[] = [];
    render(
      <LibraryBackendContext.Provider value={createMemoryBackend()}>
        <NoteEditor surface="overlay" kind="notes" path="call.md" value={note} save={{ state: "idle" }} onChange={(t) => changes.push(t)} />
      </LibraryBackendContext.Provider>,
    );
    const region = screen.getByRole("textbox", { name: "Note text" });
    const paragraphs = region.querySelectorAll(":scope > p");
    (paragraphs[paragraphs.length - 1] as HTMLElement).append("!");
    fireEvent.input(region);
    fireEvent.blur(region);
    expect(changes).toEqual([`${note}!`]);
  });

  it("hands a rich edit still waiting for its frame to the document before it closes", async () => {
    localStorage.setItem("vyr.noteMode.page", "rich");
    const backend = createMemoryBackend({ notes: { "call.md": "Agenda" } });
    const view = render(
      <MemoryRouter initialEntries={["/notes?file=call.md"]}>
        <LibraryBackendContext.Provider value={backend}>
          <StartSessionContext.Provider value={() => {}}>
            <LibraryPage kind="notes" />
          </StartSessionContext.Provider>
        </LibraryBackendContext.Provider>
      </MemoryRouter>,
    );
    for (let i = 0; i < 3; i++) await act(settle);
    const region = screen.getByRole("textbox", { name: "Note text" });
    region.querySelector("p")?.append(" and the last keystrokes");
    fireEvent.input(region);
    // The page goes away at once (a quit), without a blur and before the conversion's frame.
    view.unmount();
    expect(await flushPendingWork(1000)).toBeNull();
    expect(backend.files.notes.get("call.md")?.text).toBe("Agenda and the last keystrokes");
  });
});
