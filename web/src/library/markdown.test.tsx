import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownView } from "../components/MarkdownView";
import {
  continueList, insertImageLine, insertLink, toggleChecks, toggleInline, toggleLineFormat, type EditState,
} from "./formatting";
import { imageMarkdown, parseBlocks } from "./markdown";
import { richToMarkdown } from "./richMarkdown";

const view = (text: string, document = false, images = false) =>
  render(<MarkdownView text={text} document={document} images={images} />).container.firstElementChild as HTMLElement;

describe("Markdown view", () => {
  it("never turns Markdown text into page markup", () => {
    const root = view('<img src=x onerror="alert(1)"> **<b>bold</b>** [<i>x</i>](javascript:void)', true);
    expect(root.querySelector("img, b, i, script, a")).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(root.querySelector("strong")?.textContent).toBe("<b>bold</b>");
    expect(root.querySelector(".md-link")?.getAttribute("title")).toBe("javascript:void");
  });

  it("keeps plain mode to bold and code", () => {
    const root = view("# Title\n*single* **double** `code`");
    expect(root.querySelector("h2, h3, em")).toBeNull();
    expect(root.querySelector("p")?.textContent).toBe("Title*single* double code");
    expect(root.querySelector("p br")).not.toBeNull();
  });

  it("renders document blocks with their classes", () => {
    const root = view("# One\n### Three\n> quoted\n> more\n\n- [ ] open\n- [X] done\n\n1. a\n2) b\n\n~~gone~~ _em_ snake_case_word", true);
    expect([...root.querySelectorAll(".md-heading")].map((h) => `${h.tagName} ${h.className}`)).toEqual([
      "H2 md-heading md-heading--1", "H4 md-heading md-heading--3",
    ]);
    expect(root.querySelector("blockquote.md-quote")?.textContent).toBe("quotedmore");
    expect(root.querySelector("ul.md-checklist .md-check--done")?.textContent?.trim()).toBe("done");
    expect(root.querySelectorAll("ol li").length).toBe(2);
    expect(root.querySelector("del")?.textContent).toBe("gone");
    expect([...root.querySelectorAll("em")].map((e) => e.textContent)).toEqual(["em"]);
  });

  it("shows backslash-escaped asterisks as asterisks, and keeps the backslash inside code", () => {
    const root = view("\\*not emphasis\\* and `a\\*b`", true);
    expect(root.querySelector("em")).toBeNull();
    expect(root.textContent).toBe("*not emphasis* and a\\*b");
  });

  it.each([
    ["![chart|20](.images/a.png)", null],
    ["![chart|9000](.images/a.png)", 4000],
    ["![chart|640](.images/a.png)", 640],
  ])("sizes the image of %s", (line, width) => {
    const [block] = parseBlocks(line, { images: true });
    expect(block).toEqual({ type: "image", alt: "chart", src: ".images/a.png", width });
    const img = view(line, true, true).querySelector("figure.md-image img");
    expect(img?.getAttribute("width") ?? null).toBe(width === null ? null : String(width));
  });

  it("writes image lines with a clean alt and a clamped width", () => {
    expect(imageMarkdown("a]b|c\nd", ".images/x.png", 20.4)).toBe("![a b c d|48](.images/x.png)");
    expect(imageMarkdown("", ".images/x.png")).toBe("![image](.images/x.png)");
  });
});

describe("rich content back to Markdown", () => {
  it.each([
    "# Plan\n\nSay **hello** and *wave*, then ~~leave~~.\n\n- one\n- two\n\n1. first\n2. second\n\n- [x] booked\n- [ ] paid\n\n> Quote line\n\n```\nraw *code*\n```\n\n![chart|320](.images/c.png)\n\nSee [the doc](https://example.com) and `inline`.",
    "Literal \\*stars\\* and \\_under\\_ and \\[brackets\\]",
  ])("round-trips %j", (text) => {
    expect(richToMarkdown(view(text, true, true))).toBe(text);
  });
});

const at = (marked: string): EditState => {
  const start = marked.indexOf("⟦");
  const end = marked.indexOf("⟧") - 1;
  return { text: marked.replace("⟦", "").replace("⟧", ""), start, end };
};
const show = (s: EditState | null) =>
  s === null ? null : s.text.slice(0, s.start) + "⟦" + s.text.slice(s.start, s.end) + "⟧" + s.text.slice(s.end);

describe("source formatting commands", () => {
  it.each([
    ["say al⟦⟧pha now", "bold", "say **⟦alpha⟧** now"],
    ["say **⟦alpha⟧** now", "bold", "say ⟦alpha⟧ now"],
    ["say **al⟦⟧pha** now", "bold", "say ⟦alpha⟧ now"],
    ["x ⟦ two words ⟧ y", "bold", "x  **⟦two words⟧**  y"],
    ["x ⟦   ⟧ y", "bold", "x ⟦   ⟧ y"],
    ["***⟦both⟧***", "italic", "**⟦both⟧**"],
    ["⟦*it*⟧", "italic", "⟦it⟧"],
    ["a ⟦⟧ b", "strike", "a ~~⟦⟧~~ b"],
    ["call ⟦f()⟧", "code", "call `⟦f()⟧`"],
  ] as const)("toggleInline(%j, %s)", (input, mark, expected) => {
    expect(show(toggleInline(at(input), mark))).toBe(expected);
  });

  it.each([
    ["⟦one\ntwo\n\nthree⟧", "numbered", "⟦1. one\n2. two\n\n3. three⟧"],
    ["⟦1. one\n2. two⟧", "numbered", "⟦one\ntwo⟧"],
    ["⟦- a\n  * b⟧", "numbered", "⟦1. a\n  2. b⟧"],
    ["⟦- [x] a\nb⟧", "bullet", "⟦- a\n- b⟧"],
    ["# Ti⟦⟧tle", "h2", "## Ti⟦⟧tle"],
    ["## Ti⟦⟧tle", "h2", "Ti⟦⟧tle"],
    ["⟦line\n⟧next", "quote", "⟦> line⟧\nnext"],
    ["⟦⟧", "check", "- [ ] ⟦⟧"],
  ] as const)("toggleLineFormat(%j, %s)", (input, format, expected) => {
    expect(show(toggleLineFormat(at(input), format))).toBe(expected);
  });

  it("ticks all checklist lines when one is open, else unticks them", () => {
    expect(toggleChecks(at("⟦- [x] a\n- [ ] b⟧"))?.text).toBe("- [x] a\n- [x] b");
    expect(toggleChecks(at("⟦- [x] a\n- [X] b⟧"))?.text).toBe("- [ ] a\n- [ ] b");
    expect(toggleChecks(at("⟦plain⟧"))).toBeNull();
  });

  it.each([
    ["see ⟦https://x.io/a⟧", "see [⟦⟧](https://x.io/a)"],
    ["see ⟦docs⟧", "see [docs](⟦https://⟧)"],
    ["see ⟦⟧", "see [⟦link text⟧](https://)"],
  ])("insertLink(%j)", (input, expected) => expect(show(insertLink(at(input)))).toBe(expected));

  it.each([
    ["3) third⟦⟧", "3) third\n4) ⟦⟧"],
    ["- ⟦⟧", "⟦⟧"],
    ["  - [x] done⟦⟧", "  - [x] done\n  - [ ] ⟦⟧"],
    ["> said⟦⟧", "> said\n> ⟦⟧"],
    ["plain⟦⟧", null],
    ["-⟦⟧ x", null],
  ])("continueList(%j)", (input, expected) => expect(show(continueList(at(input)))).toBe(expected));

  it("puts an image line on a line of its own", () => {
    const line = "![image](.images/p.png)";
    expect(show(insertImageLine("ab", 1, 1, line))).toBe(`a\n${line}\n⟦⟧b`);
    expect(show(insertImageLine("a\n\nb", 2, 2, line))).toBe(`a\n${line}⟦⟧\nb`);
  });
});
