import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownView } from "../components/MarkdownView";
import {
  continueList, insertImageLine, insertLink, toggleChecks, toggleInline, toggleLineFormat, type EditState,
} from "./formatting";
import { imageMarkdown, parseBlocks, parseInline, type Inline } from "./markdown";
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

describe("inline tokens", () => {
  // The grammar of the inline tokens as regular expressions: the scanner must find exactly their
  // matches (these take time quadratic in the length of a line of unclosed openers).
  const GRAMMAR = {
    plain: /(\*\*[^*]+\*\*|`[^`]+`)/gu,
    doc: /(`[^`]+`|\*\*[^*]+\*\*|~~[^~]+~~|\[[^\]]*\]\(\S+?\)|\*[^*]+\*|(?<![\p{L}\p{N}_])_[^_]+_(?![\p{L}\p{N}_]))/gu,
  };
  const flat = (items: Inline[]): string =>
    items.map((i) => (i.type === "text" || i.type === "code" ? `${i.type}(${i.text})` : `${i.type}(${flat(i.children)})`)).join("");
  const byGrammar = (text: string, doc: boolean): string =>
    [...text.matchAll(doc ? GRAMMAR.doc : GRAMMAR.plain)].map((m) => `${m.index}:${m[0]}`).join(" ");
  const byScanner = (text: string, doc: boolean): string => {
    // Where each top-level token starts follows from the lengths of the text items before it;
    // the token's own extent is the grammar's match from there.
    const spans: string[] = [];
    let at = 0;
    for (const item of parseInline(text, doc)) {
      const width = item.type === "text" ? item.text.length : null;
      if (width !== null) {
        at += width;
        continue;
      }
      const rest = text.slice(at);
      const match = [...rest.matchAll(doc ? GRAMMAR.doc : GRAMMAR.plain)][0];
      spans.push(`${at + (match?.index ?? 0)}:${match?.[0] ?? ""}`);
      at += (match?.index ?? 0) + (match?.[0].length ?? 0);
    }
    return spans.join(" ");
  };

  it("finds the same tokens as the grammar on thousands of random lines", () => {
    let seed = 42;
    const random = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32);
    const alphabet = ["*", "**", "_", "~", "~~", "`", "[", "]", "(", ")", "](", " ", "a", "b", "1", "é", "𝒳", "\t"];
    for (let n = 0; n < 3000; n++) {
      const text = Array.from({ length: 1 + Math.floor(random() * 24) }, () => alphabet[Math.floor(random() * alphabet.length)]).join("");
      for (const doc of [false, true]) expect(`${doc}|${text}|${byScanner(text, doc)}`).toBe(`${doc}|${text}|${byGrammar(text, doc)}`);
    }
  });

  it.each([
    ["**a** `b` ~~c~~ [d](e) *f* _g_ h_i_j", "strong(text(a))text( )code(b)text( )strike(text(c))text( )link(text(d))text( )em(text(f))text( )em(text(g))text( h_i_j)"],
    ["[a](b c) [](x) [x]()) *a**", "text([a](b c) )link()text( )link(text(x))text( )em(text(a))text(*)"],
    ["\uE000\uE000\\*x\\*", "text(\uE000\uE000*x*)"],
  ])("reads %j", (text, tokens) => {
    expect(flat(parseInline(text, true))).toBe(tokens);
  });

  it("reads an escaped character as itself, never as markup or a letter, and keeps the backslash in code", () => {
    const text = (t: string) => ({ type: "text", text: t });
    expect(parseInline("[a\\]b](x\\_y) `a\\`b` \\\\*a* b\\__c_ ~~\\~~~ **\\*\\***", true)).toEqual([
      { type: "link", children: [text("a]b")], target: "x_y" },
      text(" "),
      { type: "code", text: "a\\`b" },
      text(" \\"),
      { type: "em", children: [text("a")] },
      text(" b_"),
      { type: "em", children: [text("c")], underscore: true },
      text(" "),
      { type: "strike", children: [text("~")] },
      text(" "),
      { type: "strong", children: [text("**")] },
    ]);
    // A backslash before anything else, or at the end, is kept.
    for (const [t, shown] of [["a\\", "a\\"], ["\\", "\\"], ["\\\\\\", "\\\\"], ["\\a \\ b", "\\a \\ b"]]) {
      expect(parseInline(t as string, true)).toEqual([text(shown as string)]);
    }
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
