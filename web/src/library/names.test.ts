// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  ancestorsOf, buildTree, countWords, datedNoteName, displayPath, flattenTree, FORBIDDEN_SENTENCE, isLibraryPath,
  isMarkdownName, replacePrefix, stripMarkdownExtension, uniqueName, validateName, withMarkdownExtension,
  type LibraryEntry,
} from "./names";

describe("name rules", () => {
  it.each([
    ["", "Enter a name."],
    ["x".repeat(121), "Use at most 120 characters."],
    [" Acme", "Remove the space at the start or end."],
    ["Acme ", "Remove the space at the start or end."],
    [".hidden", "Start the name with a letter or number."],
    ["Acme.", "Remove the dot at the end."],
    ["a/b", FORBIDDEN_SENTENCE],
    ['say "hi"', FORBIDDEN_SENTENCE],
    ["tab\there", FORBIDDEN_SENTENCE],
    ["del\u007f", FORBIDDEN_SENTENCE],
    ["nul.md", "That name is reserved on Windows. Choose another."],
    ["COM3", "That name is reserved on Windows. Choose another."],
    ["Lpt9.notes.md", "That name is reserved on Windows. Choose another."],
    ["com10", null],
    ["console.md", null],
    ["Acme call.md", null],
    ["x".repeat(120), null],
    ["\u4e2d".repeat(84) + ".md", null], // 255 bytes in UTF-8
    ["\u4e2d".repeat(85) + ".md", "Use a shorter name."], // 88 characters, but 258 bytes
    ["\u{1F600}".repeat(60), null], // 120 UTF-16 units, 240 bytes
  ])("validateName(%j) gives %j", (name, expected) => {
    expect(validateName(name)).toBe(expected);
  });

  it("words the forbidden characters as the sentence", () => {
    expect(FORBIDDEN_SENTENCE).toBe('Use a name without \\ / : * ? " < > |.');
  });

  it.each([
    ["a.md", true], ["A.MARKDOWN", true], [".md", false], ["a.txt", false], ["a.md.txt", false],
  ])("isMarkdownName(%j) is %s", (name, expected) => expect(isMarkdownName(name)).toBe(expected));

  it("adds the extension only when missing", () => {
    expect(withMarkdownExtension("  Acme ")).toBe("Acme.md");
    expect(withMarkdownExtension("Plan.Markdown")).toBe("Plan.Markdown");
  });

  it.each([
    ["a/b/c.md", true],
    [Array(8).fill("f").join("/") + ".md", true],
    [Array(9).fill("f").join("/") + ".md", false],
    ["notes/readme.txt", false],
    ["", false],
    ["a//b.md", false],
    ["../b.md", false],
    ["a/con/b.md", false],
  ])("isLibraryPath(%j) is %s", (path, expected) => expect(isLibraryPath(path)).toBe(expected));

  it("names a dated note with two-digit fields", () => {
    expect(datedNoteName(new Date(2026, 2, 3, 9, 5))).toBe("Note 2026-03-03 09-05.md");
  });

  it.each([
    ["New folder", ["new folder", "New folder 2"], "New folder 3"],
    ["New script.md", ["new script.md"], "New script 2.md"],
    ["Plan.markdown", ["Plan.markdown", "Plan 2.markdown"], "Plan 3.markdown"],
    ["Free", ["Other"], "Free"],
    ["X", ["X", ...Array.from({ length: 998 }, (_, i) => `X ${i + 2}`)], "X"],
  ])("uniqueName(%j) among %j gives %j", (name, taken, expected) => {
    expect(uniqueName(name, taken)).toBe(expected);
  });

  it("swaps prefixes and lists ancestors", () => {
    expect(replacePrefix("Clients/Acme/call.md", "Clients", "Customers")).toBe("Customers/Acme/call.md");
    expect(replacePrefix("ClientsOld/call.md", "Clients", "Customers")).toBe("ClientsOld/call.md");
    expect(ancestorsOf("a/b/c.md")).toEqual(["a", "a/b"]);
    expect(stripMarkdownExtension("Plan.MD")).toBe("Plan");
    expect(displayPath("Clients/Acme call.md")).toBe("Clients / Acme call");
  });

  it("counts runs of letters, digits, apostrophes and hyphens", () => {
    expect(countWords("It’s a well-known fact: 42 cats, don't they?")).toBe(8);
    expect(countWords("  # **  ")).toBe(0);
  });
});

describe("folder tree", () => {
  const entry = (path: string, kind: "file" | "folder" = "file"): LibraryEntry => ({ path, kind, size: 1, modifiedMs: 1 });

  it("sorts folders first, then names naturally and without case or accents", () => {
    const tree = buildTree([
      entry("Week 10.md"), entry("Week 9.md"), entry("alpha.md"), entry("Zeta", "folder"), entry("Éclair.md"),
    ]);
    expect(tree.map((n) => n.name)).toEqual(["Zeta", "alpha.md", "Éclair.md", "Week 9.md", "Week 10.md"]);
  });

  it("leaves out entries whose parent is missing or is a file", () => {
    const tree = buildTree([entry("orphan/lost.md"), entry("file.md"), entry("file.md/inner.md"), entry("A", "folder"), entry("A/in.md")]);
    const all = flattenTree(tree, new Set(["A", "file.md", "orphan"])).map((r) => r.node.path);
    expect(all).toEqual(["A", "A/in.md", "file.md"]);
  });

  it("descends only into expanded folders and carries depth and parent", () => {
    const tree = buildTree([entry("A", "folder"), entry("A/B", "folder"), entry("A/B/c.md"), entry("d.md")]);
    expect(flattenTree(tree, new Set(["A"])).map((r) => [r.node.path, r.depth, r.parent])).toEqual([
      ["A", 1, ""], ["A/B", 2, "A"], ["d.md", 1, ""],
    ]);
  });
});
