import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { parseBlocks } from "../library/markdown";
import { chunkElements, FIRST_CHUNK_CHARS, markdownChunks, MarkdownView } from "./MarkdownView";

const DOC = { document: true, images: true };

/** A long note of ordinary Markdown, its sections numbered from 1. */
function longNote(chars: number): string {
  let text = "";
  for (let n = 1; text.length < chars; n++) {
    text +=
      `# Meeting ${n}\n\nWe went through the **numbers** and the *plan*.\n\n- one\n- [x] two\n\n` +
      "```\nfirst\n\nsecond after a blank line\n```\n\n> Noted.\n\n";
  }
  return text;
}

describe("pieces of a long text", () => {
  it.each([
    ["headings, lists, quotes and fences with blank lines", longNote(2_000)],
    ["leading and trailing blank lines", `\n\n${longNote(1_000)}\n\n\n`],
    ["Windows line endings", longNote(1_000).replace(/\n/g, "\r\n")],
    ["lone CR line endings", longNote(1_000).replace(/\n/g, "\r")],
    ["mixed line endings", longNote(1_000).replace(/\n\n/g, "\r\n\n").replace(/\n-/g, "\r-")],
    ["blocks without a blank line between them", "# A\npara\n- item\n# B\n\n```\n\n\n```\n\ntail  \n \nend".repeat(40)],
    ["one long paragraph", "word ".repeat(2_000)],
    ["white space only", " \n\n  \n".repeat(100)],
  ])("gives back the whole text and its blocks, each piece parsing alone as it does in the whole: %s", (_, text) => {
    const chunks = markdownChunks(text, DOC, 200, 300);
    expect(chunks.map((c) => c.source).join("")).toBe(text);
    expect(chunks.flatMap((c) => c.blocks)).toEqual(parseBlocks(text, DOC));
    for (const chunk of chunks) expect(parseBlocks(chunk.source, DOC)).toEqual(chunk.blocks);
    chunks.forEach((chunk, i) => expect(chunk.first).toBe(chunks.slice(0, i).reduce((n, c) => n + c.blocks.length, 0)));
  });

  it("splits a long text into pieces of about the asked sizes, and keeps a short one whole", () => {
    const text = longNote(5_000);
    const chunks = markdownChunks(text, DOC, 500, 1_000);
    expect(chunks.length).toBeGreaterThan(3);
    expect(chunks.every((c) => c.blocks.length > 0)).toBe(true);
    // A piece stops at the first blank line after its size, so never much beyond it.
    expect((chunks[0] as { source: string }).source.length).toBeGreaterThanOrEqual(500);
    for (const chunk of chunks.slice(1, -1)) expect(chunk.source.length).toBeLessThan(1_000 + 200);
    const short = "# Title\r\n\r\nText";
    expect(markdownChunks(short, DOC)).toEqual([{ first: 0, blocks: parseBlocks(short, DOC), source: short }]);
  });
});

describe("markdown view of a long text", () => {
  const text = longNote(FIRST_CHUNK_CHARS * 8);
  // The same text rendered in one go.
  const whole = (doc: boolean) => {
    const [all] = markdownChunks(text, { document: doc }, Infinity);
    const { container } = render(<>{chunkElements(all as Parameters<typeof chunkElements>[0], doc)}</>);
    const html = container.innerHTML;
    container.remove();
    return html;
  };

  it.each([true, false])("shows its top at once and ends with all of it, busy meanwhile (document mode %s)", async (doc) => {
    const reports: boolean[] = [];
    const expected = whole(doc);
    const { container } = render(<MarkdownView text={text} document={doc} onRendered={(w) => reports.push(w)} />);
    const view = container.firstElementChild as HTMLElement;
    expect(view.getAttribute("aria-busy")).toBe("true");
    expect(view.innerHTML.length).toBeGreaterThan(0);
    expect(expected.startsWith(view.innerHTML)).toBe(true);
    expect(view.innerHTML.length).toBeLessThan(expected.length / 2);
    expect(reports).toEqual([false]);

    await waitFor(() => expect(view.hasAttribute("aria-busy")).toBe(false));
    expect(view.innerHTML).toBe(expected);
    expect(reports[reports.length - 1]).toBe(true);
    expect(reports.slice(0, -1).every((w) => !w)).toBe(true);
  });

  it("shows a changed text as far as it had come, and a short one at once", async () => {
    const { container, rerender } = render(<MarkdownView text={text} document />);
    const view = container.firstElementChild as HTMLElement;
    await waitFor(() => expect(view.hasAttribute("aria-busy")).toBe(false));
    const changed = text.replace("Meeting 2\n", "Meeting two\n");
    rerender(<MarkdownView text={changed} document />);
    expect(view.hasAttribute("aria-busy")).toBe(false);
    expect(screen.getByRole("heading", { name: "Meeting two" })).not.toBeNull();
    expect(view.querySelectorAll("h2")).toHaveLength(parseBlocks(changed, DOC).filter((b) => b.type === "heading").length);

    rerender(<MarkdownView text="# Short" document />);
    expect(view.innerHTML).toBe('<h2 class="md-heading md-heading--1">Short</h2>');
  });

  it("tells its holder when it leaves the page", () => {
    const reports: boolean[] = [];
    const { unmount } = render(<MarkdownView text="Short" onRendered={(w) => reports.push(w)} />);
    unmount();
    expect(reports).toEqual([true, false]);
  });
});
