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
  ["CRLF line ends", "# Title\r\n\r\ntext\r\nmore\r\n"],
  ["only blank lines", "\n\n\n"],
  ["only blank lines with spaces", " \n\t\n"],
];

// The user's edit: the words "edit me" become "edited" wherever they stand.
function edited(text: string): string {
  const el = region(text, true);
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let found = false;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const t = node as Text;
    if (!t.data.includes("edit me")) continue;
    t.data = t.data.replaceAll("edit me", "edited");
    found = true;
  }
  if (!found) throw new Error(`nothing to edit in ${JSON.stringify(text)}`);
  return richToMarkdown(el);
}

// Each construct with words the user changes inside it, and the blank lines around changed
// blocks: after the edit the note is byte for byte the same but for those words.
const EDITED: [string, string][] = [
  ["heading 1", "# edit me"],
  ["heading 2", "## edit me"],
  ["heading 3 with a line right under it", "### edit me\nbelow"],
  ["heading 4 shown as 3", "#### edit me"],
  ["heading 6 shown as 3", "###### edit me"],
  ["paragraph with a line break", "edit me\nsecond line"],
  ["indented second line", "First line\n  edit me"],
  ["indented first line like a heading", "    # not a heading, edit me"],
  ["indented first line like a heading after a block", "Intro\n\n  ## edit me"],
  ["indented first line like a quote", "  > not a quote, edit me"],
  ["text around inline marks", "edit me: **strong**, *em*, _em_, ~~strike~~ and `code`"],
  ["inside strong", "**edit me** and *em*"],
  ["inside emphasis", "*edit me* and _this_"],
  ["inside underscore emphasis", "_edit me_"],
  ["inside strike", "~~edit me~~"],
  ["inside a code span", "`edit me *raw*`"],
  ["emphasis around blanks", "Fill in: _ _ _ later, edit me"],
  ["strike around blanks", "Range ~~ ~~ end, edit me"],
  ["strong and star emphasis around blanks", "a ** ** b * * c, edit me"],
  ["underscores inside words", "snake_case_word and a_b_c, edit me"],
  ["escaped characters", "edit me: Literal \\*stars\\*, \\_under\\_, \\[brackets\\], \\~\\~tildes\\~\\~ and \\`ticks\\`"],
  ["link text", "See [edit me](https://example.com/a_b) now"],
  ["text beside a link", "edit me: [the doc](https://example.com/a_b)"],
  ["bullets with -", "- one\n- edit me"],
  ["bullets with *", "* edit me\n* items"],
  ["bullets with +", "+ edit me"],
  ["numbered with .", "1. first\n2. edit me"],
  ["numbered with )", "1) edit me\n2) second"],
  ["numbers not from 1", "3. three\n4. edit me\n7) seven"],
  ["checklist", "- [ ] open\n- [x] edit me"],
  ["quote", "> edit me\n> more"],
  ["quote with an indented line", ">    # edit me\n> more"],
  ["fence", "```\nedit me *code* \\_\n```"],
  ["fence with a language", "```ts\nconst a_b = 1; // edit me\n```"],
  ["fence with blank lines", "```\n\n\nedit me\n\n\n\nend\n```"],
  ["paragraph right under a note image", "![chart|320](.images/c.png)\nedit me"],
  ["paragraph right over a web image", "edit me\n![logo](https://example.com/logo.png)"],
  ["no blank line before a list", "Agenda: edit me\n- a\n- b"],
  ["no blank line before a numbered line", "Agenda: edit me\n14. item"],
  ["no blank line after a list", "- a\nedit me"],
  ["no blank line after a quote", "> q\nedit me"],
  ["no blank line before a heading", "edit me\n# Next"],
  ["no blank line around a fence", "edit me\n```\ncode\n```\nedit me too"],
  ["one blank line", "before\n\nedit me\n\nafter"],
  ["two blank lines", "before\n\n\nedit me\n\n\nafter"],
  ["three blank lines", "before\n\n\n\nedit me\n\n\n\nafter"],
  ["blank lines holding white space", "before\n  \n\t\nedit me\n \nafter"],
  ["two edited blocks side by side", "edit me\n\n\nedit me too\n- edit me three"],
  ["one leading blank line", "\nedit me"],
  ["a leading blank run", "\n\n\nedit me\n\nafter"],
  ["a trailing newline", "edit me\n"],
  ["a trailing blank run", "before\n\nedit me\n\n\n"],
  ["CRLF line ends", "# Title\r\n\r\n\r\nedit me\r\nsecond\r\n- a\r\n- b\r\n"],
  ["CRLF inside an edited list", "- one\r\n- edit me\r\n- three\r\n"],
  ["CRLF inside an edited fence", "```\r\nedit me\r\n\r\nend\r\n```\r\n"],
  ["nested bullet item", "- parent\n  - edit me\n  - child two\n- next"],
  ["parent of a nested list", "- edit me\n  - child\n- next"],
  ["numbered list inside bullets", "- parent\n  1. edit me\n  2. two\n- next"],
  ["backslash hard break", "edit me\\\nnext line"],
  ["non-breaking spaces", "a\u00a0b and edit me\u00a0c"],
  ["an escaped star alone", "2 \\* 3, edit me"],
  ["trailing spaces as a hard break", "edit me  \nnext"],
  ["trailing spaces at the end of a line", "edit me \nnext"],
  ["trailing spaces at the end of a paragraph", "edit me  \n\nnext"],
  ["trailing spaces in a list item", "- edit me  \n- two"],
  ["trailing spaces at the end of the note", "edit me  "],
];

describe("rich editor round trip", () => {
  it.each([...KNOWN, ...AS_WRITTEN])("gives back %s untouched", (_, text) => {
    expect(richToMarkdown(region(text, true))).toBe(text);
  });

  it.each(KNOWN)("writes %s anew as it was", (_, text) => {
    expect(richToMarkdown(region(text, false))).toBe(text);
  });

  it.each(EDITED)("changes nothing but the edited words: %s", (_, text) => {
    expect(edited(text)).toBe(text.replaceAll("edit me", "edited"));
  });

  it.each([...KNOWN, ...AS_WRITTEN])("keeps %s as it was while the paragraph before it is edited", (_, text) => {
    expect(edited(`edit me\n\n${text}`)).toBe(`edited\n\n${text}`);
  });

  it("writes only the block the user changed anew", () => {
    const text = "# Title\n\n\nsnake_case \\~\\~kept\\~\\~\n\n- a\n  more\n- b\n\n![x](https://e.com/x.png)\n\nchange me\n";
    const el = region(text, true);
    const paragraphs = el.querySelectorAll(":scope > p");
    (paragraphs[paragraphs.length - 1] as HTMLElement).append(", with a_b *star");
    expect(richToMarkdown(el)).toBe(text.replace("change me", "change me, with a_b *star"));
  });

  it("puts a blank line after a list before a changed line that would otherwise continue its last item", () => {
    const el = region("- a\nb", true);
    (el.querySelector("p") as HTMLElement).textContent = "  indented";
    expect(richToMarkdown(el)).toBe("- a\n\n  indented");
  });

  it("leaves out a mark the user put around blanks, but keeps the note's own", () => {
    const el = region("x _ _ y", true);
    const p = el.querySelector("p") as HTMLElement;
    const strong = document.createElement("strong");
    strong.textContent = " ";
    p.append(strong, "z");
    expect(richToMarkdown(el)).toBe("x _ _ y z");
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
