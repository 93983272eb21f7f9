import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { markdownChunks } from "../components/MarkdownView";
import { MemoryRouter } from "react-router";
import { flushPendingWork } from "../lib/pendingWork";
import { StartSessionContext } from "../lib/startSession";
import { settle } from "../test/fakeNative";
import { LibraryPage } from "./LibraryPage";
import { describe, expect, it } from "vitest";
import { createMemoryBackend } from "./memoryBackend";
import { LibraryBackendContext } from "./backend";
import { NoteEditor } from "./editors";
import { parseBlocks } from "./markdown";
import { blankButtons, glyphButtons } from "../test/glyphs";
import { namesWithoutLabel } from "../test/names";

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
    expect([glyphButtons(container), blankButtons(container), namesWithoutLabel(container)]).toEqual([[], [], []]);
  });

  it.each(["rich", "source"])("gives the %s toolbar one Tab stop, icons named by their labels, and arrow keys inside it", (mode) => {
    localStorage.setItem("vyr.noteMode.page", mode);
    render(
      <LibraryBackendContext.Provider value={createMemoryBackend()}>
        <NoteEditor surface="page" kind="notes" path="call.md" value="" save={{ state: "idle" }} onChange={() => {}} />
      </LibraryBackendContext.Provider>,
    );
    const bar = screen.getByRole("toolbar");
    const buttons = Array.from(bar.querySelectorAll("button"));
    const stops = () => buttons.filter((b) => b.tabIndex === 0).map((b) => b.getAttribute("aria-label") ?? b.textContent);
    const formatting = buttons.filter((b) => b.closest(".format-bar__group"));
    // Every formatting button is an icon alone, named and titled by its label.
    expect(formatting.filter((b) => b.textContent !== "" || !b.querySelector("svg")).map((b) => b.outerHTML)).toEqual([]);
    expect(formatting.filter((b) => !b.title.startsWith(b.getAttribute("aria-label") ?? "-"))).toEqual([]);
    expect(stops()).toEqual(["Bold"]);

    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    buttons[0]!.focus();
    key("ArrowRight");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Italic");
    expect(stops()).toEqual(["Italic"]);
    key("End");
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    key("ArrowRight");
    expect(document.activeElement).toBe(buttons[0]);
    key("ArrowLeft");
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    key("Home");
    expect(document.activeElement).toBe(buttons[0]);
    // The last button used stays the Tab stop when focus leaves and comes back.
    key("ArrowRight");
    key("ArrowRight");
    expect(stops()).toEqual(["Strikethrough"]);
  });

  it("keeps the Tab stop of a read-only toolbar on a button that takes focus", () => {
    localStorage.setItem("vyr.noteMode.page", "source");
    render(
      <LibraryBackendContext.Provider value={createMemoryBackend()}>
        <NoteEditor surface="page" kind="notes" path="call.md" value="" readOnly save={{ state: "idle" }} onChange={() => {}} />
      </LibraryBackendContext.Provider>,
    );
    const stops = Array.from(screen.getByRole("toolbar").querySelectorAll("button")).filter((b) => b.tabIndex === 0);
    expect(stops.map((b) => [b.textContent, b.disabled])).toEqual([["Rich text", false]]);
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

describe("rich editor on a long note", () => {
  // Sections of one heading, one paragraph, one list and one fence each, one blank line apart.
  const section = (n: number) => `# Meeting ${n}\n\nWe went through the **numbers**, item ${n}.\n\n- one\n- [ ] two\n\n\`\`\`\ncode ${n}\n\n\`\`\``;
  const sections = Array.from({ length: 900 }, (_, i) => section(i + 1));
  const note = `${sections.join("\n\n")}\n`;
  const blocksOf = (text: string) => parseBlocks(text, { document: true, images: true });

  function Editor({ changes }: { changes: string[] }) {
    const [value, setValue] = useState(note);
    return (
      <LibraryBackendContext.Provider value={createMemoryBackend()}>
        <NoteEditor
          surface="overlay"
          kind="notes"
          path="long.md"
          value={value}
          save={{ state: "idle" }}
          onChange={(text) => {
            changes.push(text);
            setValue(text);
          }}
        />
      </LibraryBackendContext.Provider>
    );
  }

  const heading = (region: HTMLElement, n: number) =>
    Array.from(region.querySelectorAll("h2")).find((h) => h.textContent === `Meeting ${n}`) as HTMLElement;
  const edit = (region: HTMLElement, change: () => void) => {
    change();
    fireEvent.input(region);
    fireEvent.blur(region);
  };

  it("writes back the whole note, unchanged, before and after the rest of it comes in", async () => {
    expect(markdownChunks(note, { document: true, images: true }).length).toBeGreaterThan(2);
    const changes: string[] = [];
    render(<Editor changes={changes} />);
    const region = screen.getByRole("textbox", { name: "Note text" });
    expect(region.getAttribute("aria-busy")).toBe("true");
    expect(region.hasAttribute("data-placeholder")).toBe(false);
    expect(heading(region, 900)).toBeUndefined();
    // An input that changes nothing (a bold toggled twice) converts what is there.
    edit(region, () => {});
    expect(changes).toEqual([note]);

    await waitFor(() => expect(region.hasAttribute("aria-busy")).toBe(false));
    expect(heading(region, 900)).toBeDefined();
    expect(region.querySelectorAll("h2")).toHaveLength(900);
    edit(region, () => {});
    expect(changes).toEqual([note, note]);
  });

  it.each([
    {
      name: "text typed into the first block",
      change: (region: HTMLElement) => heading(region, 1).append(" and more"),
      expected: note.replace("# Meeting 1\n", "# Meeting 1 and more\n"),
    },
    {
      name: "a block deleted",
      change: (region: HTMLElement) => heading(region, 2).remove(),
      expected: note.replace("# Meeting 2\n\n", ""),
    },
    {
      name: "a paragraph typed after the last block shown",
      change: (region: HTMLElement) => {
        const sectionsShown = Array.from(region.children);
        const last = sectionsShown[sectionsShown.length - 1] as HTMLElement;
        const p = document.createElement("p");
        p.textContent = "Typed in";
        last.append(p);
      },
      expected: null,
    },
  ])("keeps every block once after an edit made before the rest comes in: $name", async ({ change, expected }) => {
    const changes: string[] = [];
    render(<Editor changes={changes} />);
    const region = screen.getByRole("textbox", { name: "Note text" });
    expect(region.getAttribute("aria-busy")).toBe("true");
    const shownBefore = region.querySelectorAll("h2").length;
    edit(region, () => change(region));
    const first = changes[changes.length - 1] as string;
    if (expected !== null) expect(first).toBe(expected);
    else {
      // The new paragraph stands between the blocks shown and those still to come.
      const blocks = blocksOf(first);
      const at = blocks.findIndex((b) => b.type === "paragraph" && b.lines[0] === "Typed in");
      expect(blocks.filter((b) => b.type === "heading").length).toBe(900);
      expect(blocks.slice(0, at).filter((b) => b.type === "heading").length).toBe(shownBefore);
      expect([...blocks.slice(0, at), ...blocks.slice(at + 1)]).toEqual(blocksOf(note));
    }

    // The rest comes in after the edited text, and an edit at the end keeps both.
    await waitFor(() => expect(region.hasAttribute("aria-busy")).toBe(false));
    expect(region.querySelectorAll("h2")).toHaveLength(blocksOf(first).filter((b) => b.type === "heading").length);
    edit(region, () => heading(region, 900).append("!"));
    expect(changes[changes.length - 1]).toBe(first.replace("# Meeting 900\n", "# Meeting 900!\n"));
  });
});
