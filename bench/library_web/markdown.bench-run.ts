// Markdown parsing time of a 1 MB note made of hostile lines (long runs of openers that never
// close, which a backtracking tokenizer scans again from every opener), next to an ordinary note
// of the same size. Parsing is what Preview, TeleVyr and the rich editor run on every render.
import { it } from "vitest";
import { parseBlocks, parseInline, type Block } from "../../web/src/library/markdown";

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
];

function note(lines: string[]): string {
  const out: string[] = [];
  let size = 0;
  for (let i = 0; size < 1_000_000; i++) {
    const line = lines[i % lines.length] as string;
    out.push(line, "");
    size += line.length + 2;
  }
  return out.join("\n");
}

const texts = (block: Block): string[] =>
  block.type === "heading" ? [block.text] : block.type === "list" ? block.items : block.type === "paragraph" || block.type === "quote" ? block.lines : [];

function parse(text: string, doc: boolean): number {
  let tokens = 0;
  for (const block of parseBlocks(text, { document: doc, images: doc })) for (const t of texts(block)) tokens += parseInline(t, doc).length;
  return tokens;
}

function time(label: string, text: string) {
  for (const doc of [true, false]) {
    parse(text, doc);
    const runs: number[] = [];
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      parse(text, doc);
      runs.push(performance.now() - t0);
    }
    runs.sort((a, b) => a - b);
    console.log(`${label}, ${doc ? "document" : "plain"} mode: median ${runs[2]?.toFixed(1)} ms, slowest ${runs[4]?.toFixed(1)} ms (${(text.length / 1e6).toFixed(2)} MB)`);
  }
}

it("parses a 1 MB note of hostile lines", () => {
  time("hostile lines", note(HOSTILE));
  for (const line of HOSTILE) time(`one ${JSON.stringify(line.slice(0, 4))}… line of ${line.length} characters`, line);
  time("ordinary note", note(["We went through the **pricing** change and the *renewals* in `Europe`, see [the plan](https://example.com/plan) and snake_case names."]));
});
