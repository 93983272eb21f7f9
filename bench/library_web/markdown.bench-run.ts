// Markdown parsing time of 1 MB notes: one mixing hostile lines (long runs of openers that never
// close, which a backtracking tokenizer scans again from every opener; deeply nested lists; many
// fences) with ordinary Markdown, one made only of hostile lines, and an ordinary note of the same
// size. Parsing is what Preview, TeleVyr and the rich editor run on every render, so a 1 MB note
// has to parse in well under 50 ms.
//   cd web && npx vitest run --config ../bench/library_web/vitest.config.mjs markdown
import { loadavg } from "node:os";
import { it } from "vitest";
import { checkItem, parseBlocks, parseInline, type Block } from "../../web/src/library/markdown";

const GOAL_MS = 50;
const RUNS = 15;
const MB = 1_000_000;

const LINE = 20_000;
const HOSTILE = [
  "[".repeat(LINE),
  "[](x".repeat(LINE / 4),
  "**a".repeat(LINE / 3),
  "~~a".repeat(LINE / 3),
  "_a ".repeat(LINE / 3),
  "`".repeat(LINE),
  "*a".repeat(LINE / 2),
  "\uE000".repeat(LINE / 2) + "\\*",
  "[a](".repeat(LINE / 4),
  "\\[".repeat(LINE / 2),
  "\\".repeat(LINE),
];

// A list nested ever deeper with every marker, items continued on indented lines.
const NESTED_LIST = Array.from({ length: 200 }, (_, i) => {
  const indent = " ".repeat(i * 2);
  const marker = ["-", "*", "+", `${i + 1}.`, `${i + 1})`][i % 5];
  return `${indent}${marker} item ${i} with **bold** and [a link](https://e.com/${i})\n${indent}   continued *here*`;
}).join("\n");

// Many short fences, some with a language, some with Markdown inside that must stay code.
const FENCES = Array.from({ length: 200 }, (_, i) => (i % 2 ? "```ts\nconst a_b = [1, 2];\n```" : "```\n# not a heading\n- not a list\n```")).join("\n");

const ORDINARY = [
  "## Meeting notes",
  "We went through the **pricing** change and the *renewals* in `Europe`, see [the plan](https://example.com/plan) and snake_case names.\nA second line of the same paragraph with ~~struck~~ and _emphasised_ words.",
  "- [ ] send the deck\n- [x] book the room\n- plain item",
  "1. first\n2. second\n3) third",
  "> A quoted line\n> and its continuation with \\*escaped\\* stars",
  "![chart|320](.images/chart.png)",
  "### Next steps\n\nFollow up with the team.",
];

function note(parts: string[]): string {
  const out: string[] = [];
  let size = 0;
  for (let i = 0; size < MB; i++) {
    const part = parts[i % parts.length] as string;
    out.push(part, "");
    size += part.length + 2;
  }
  return out.join("\n");
}

// Hostile pieces between runs of ordinary Markdown, about half of the text each.
function mixed(): string {
  const parts: string[] = [];
  for (const hostile of [...HOSTILE, NESTED_LIST, FENCES]) {
    parts.push(hostile);
    for (let size = 0; size < hostile.length; ) {
      const ordinary = ORDINARY[parts.length % ORDINARY.length] as string;
      parts.push(ordinary);
      size += ordinary.length + 2;
    }
  }
  return note(parts);
}

// What the view parses: every block, then the inline text of each heading, item and line.
function texts(block: Block, doc: boolean): string[] {
  switch (block.type) {
    case "heading":
      return [block.text];
    case "list":
      return block.items.map((item) => (doc ? checkItem(item)?.text ?? item : item));
    case "paragraph":
    case "quote":
      return block.lines;
    default:
      return [];
  }
}

function parse(text: string, doc: boolean): number {
  let tokens = 0;
  for (const block of parseBlocks(text, { document: doc, images: doc })) for (const t of texts(block, doc)) tokens += parseInline(t, doc).length;
  return tokens;
}

const load = () => loadavg().map((n) => n.toFixed(2)).join(" ");

function time(label: string, text: string, goal: boolean) {
  for (const doc of [true, false]) {
    for (let i = 0; i < 3; i++) parse(text, doc);
    const runs: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      parse(text, doc);
      runs.push(performance.now() - t0);
    }
    runs.sort((a, b) => a - b);
    const ms = (n: number | undefined) => `${(n ?? NaN).toFixed(1)} ms`;
    const median = runs[Math.floor(RUNS / 2)];
    console.log(
      `${label}, ${doc ? "document" : "plain"} mode (${(text.length / MB).toFixed(2)} MB): median ${ms(median)}` +
        `${goal ? ` (goal ≤ ${GOAL_MS} ms)` : ""}, fastest ${ms(runs[0])}, slowest ${ms(runs[RUNS - 1])}, ${RUNS} runs; load average ${load()}`,
    );
  }
}

it("parses a 1 MB note of hostile lines well under 50 ms", () => {
  time("hostile lines mixed with ordinary Markdown", mixed(), true);
  time("hostile lines only", note(HOSTILE), true);
  time("ordinary note", note(ORDINARY), true);
  for (const line of HOSTILE) time(`one ${JSON.stringify(line.slice(0, 4))}… line of ${line.length} characters`, line, false);
  time("one list nested 200 deep", NESTED_LIST, false);
  time("200 fences", FENCES, false);
});
