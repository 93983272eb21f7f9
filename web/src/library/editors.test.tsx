import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createMemoryBackend } from "./memoryBackend";
import { LibraryBackendContext } from "./backend";
import { NoteEditor } from "./editors";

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
});
