import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { markdownElements } from "../components/MarkdownView";
import { keepSources, richToMarkdown } from "./richMarkdown";

// The rich editor's region, rendered from the text as the editor renders it.
function region(text: string, keep: boolean): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = renderToStaticMarkup(<>{markdownElements(text)}</>);
  if (keep) keepSources(el, text);
  return el;
}

// Every construct of the subset, in the form the editor writes it. Each comes back as it was both
// when untouched and when written anew from the page (as after the user changed that block).
const KNOWN: [string, string][] = [
  ["heading 1", "# One"],
  ["heading 2", "## Two"],
  ["heading 3", "### Three"],
  ["heading 4 shown as 3", "#### Four"],
  ["heading 6 shown as 3", "###### Six"],
  ["paragraph with a line break", "First line\nsecond line"],
  ["inline marks", "**strong**, *em*, _em_, ~~strike~~ and `code`"],
  ["underscores inside words", "snake_case_word and a_b_c"],
  ["escaped characters", "Literal \\*stars\\*, \\_under\\_, \\[brackets\\], \\~\\~tildes\\~\\~ and \\`ticks\\`"],
  ["escape inside code", "`a\\*b`"],
  ["link", "See [the doc](https://example.com/a_b) now"],
  ["bullets with -", "- one\n- two"],
  ["bullets with *", "* star\n* items"],
  ["bullets with +", "+ plus"],
  ["numbered with .", "1. first\n2. second"],
  ["numbered with )", "1) first\n2) second"],
  ["checklist", "- [ ] open\n- [x] done"],
  ["quote", "> quoted\n> more"],
  ["fence", "```\nraw *code* \\_\n```"],
  ["fence with a language", "```ts\nconst a_b = 1;\n```"],
  ["note image", "![chart|320](.images/c.png)"],
  ["web image", "![logo](https://example.com/logo.png)"],
  ["image outside .images", "![up](../shared/pic.png)"],
  ["blocks together", "# Plan\n\nSay **hello** and *wave*.\n\n- one\n- two\n\n> Quote\n\n![chart|320](.images/c.png)\n\nThe end."],
];

// Forms the editor would not write itself, and what the subset does not know: kept as they were
// while untouched.
const AS_WRITTEN: [string, string][] = [
  ["indented continuation lines", "- item one\n  continues here\n- two"],
  ["numbers not from 1", "3. three\n7) seven"],
  ["quote without a space", ">tight"],
  ["indented bullet", "  - indented"],
  ["unclosed fence", "```\nstill code\n\n\nafter blank lines"],
  ["blank lines inside a fence", "```\na\n\n\n\nb\n```"],
  ["table", "| a | b |\n|---|---|\n| 1 | 2 |"],
  ["HTML", "<div>html</div> &amp;"],
  ["rules", "***\n\n---"],
  ["literal backslash", "a \\\\ b \\ c"],
  ["hard break", "two spaces  \nthen more"],
  ["several blank lines", "one\n\n\n\ntwo"],
  ["blank lines at the start", "\n\nlater"],
  ["newline at the end", "Text\n"],
  ["tilde fence", "~~~\nnot a fence here\n~~~"],
  ["heading without text", "#"],
];

describe("rich editor round trip", () => {
  it.each([...KNOWN, ...AS_WRITTEN])("gives back %s untouched", (_, text) => {
    expect(richToMarkdown(region(text, true))).toBe(text);
  });

  it.each(KNOWN)("writes %s anew as it was", (_, text) => {
    expect(richToMarkdown(region(text, false))).toBe(text);
  });

  it("writes only the block the user changed anew", () => {
    const text = "# Title\n\n\nsnake_case \\~\\~kept\\~\\~\n\n- a\n  more\n- b\n\n![x](https://e.com/x.png)\n\nchange me\n";
    const el = region(text, true);
    const paragraphs = el.querySelectorAll(":scope > p");
    (paragraphs[paragraphs.length - 1] as HTMLElement).append(", with a_b *star");
    expect(richToMarkdown(el)).toBe(text.replace("change me", "change me, with a_b *star"));
  });

  it("keeps the other items of a list when one item changes", () => {
    const text = "Before\n\n3) first\n   wrapped\n4) second\n\nAfter";
    const el = region(text, true);
    const items = el.querySelectorAll("li");
    (items[1] as HTMLElement).append(" edited");
    const added = document.createElement("li");
    added.textContent = "new";
    el.querySelector("ol")?.append(added);
    expect(richToMarkdown(el)).toBe("Before\n\n3) first\n   wrapped\n4) second edited\n5) new\n\nAfter");
  });

  it("writes a resized image with its new width and keeps its source", () => {
    const el = region("![logo|200](https://example.com/logo.png)\n\ntext", true);
    el.querySelector("img")?.setAttribute("width", "300");
    expect(richToMarkdown(el)).toBe("![logo|300](https://example.com/logo.png)\n\ntext");
  });

  it("escapes what would otherwise turn into marks", () => {
    const el = region("x", false);
    (el.firstElementChild as HTMLElement).textContent = "~~not struck~~ *not em* `not code` [not](link)";
    expect(richToMarkdown(el)).toBe("\\~\\~not struck\\~\\~ \\*not em\\* \\`not code\\` \\[not\\](link)");
  });
});
