// Source formatting commands: each rewrites the Markdown text around the selection and gives the
// new text and selection, or null when it does not apply. `applyEdit` puts a result into a text
// area so that it stays on the browser's undo stack.

export interface EditState {
  text: string;
  start: number;
  end: number;
}

export type InlineMark = "bold" | "italic" | "strike" | "code";
export type LineFormat = "h1" | "h2" | "bullet" | "numbered" | "check" | "quote";

const MARKS: Record<InlineMark, string> = { bold: "**", italic: "*", strike: "~~", code: "`" };
const WORD_CHAR = /[\p{L}\p{N}_'’-]/u;

function asteriskRun(text: string, from: number, step: 1 | -1): number {
  let n = 0;
  for (let i = from; i >= 0 && i < text.length && text[i] === "*"; i += step) n++;
  return n;
}

export function toggleInline(state: EditState, mark: InlineMark): EditState | null {
  const m = MARKS[mark];
  let { start, end } = state;
  const { text } = state;
  if (start === end) {
    while (start > 0 && WORD_CHAR.test(text[start - 1] as string)) start--;
    while (end < text.length && WORD_CHAR.test(text[end] as string)) end++;
  }
  const sel = text.slice(start, end);
  const italic = mark === "italic";
  const inside = italic
    ? sel.length >= 2 && [1, 3].includes(asteriskRun(sel, 0, 1)) && [1, 3].includes(asteriskRun(sel, sel.length - 1, -1)) && sel.replace(/\*/g, "") !== ""
    : sel.length >= 2 * m.length && sel.startsWith(m) && sel.endsWith(m);
  if (inside) {
    const inner = sel.slice(m.length, sel.length - m.length);
    return { text: text.slice(0, start) + inner + text.slice(end), start, end: start + inner.length };
  }
  const outside = italic
    ? [1, 3].includes(asteriskRun(text, start - 1, -1)) && [1, 3].includes(asteriskRun(text, end, 1))
    : text.slice(start - m.length, start) === m && text.slice(end, end + m.length) === m && start >= m.length;
  if (outside) {
    return {
      text: text.slice(0, start - m.length) + sel + text.slice(end + m.length),
      start: start - m.length,
      end: end - m.length,
    };
  }
  if (start === end) {
    return { text: text.slice(0, start) + m + m + text.slice(end), start: start + m.length, end: start + m.length };
  }
  const trimmed = sel.trim();
  if (trimmed === "") return { text, start: state.start, end: state.end };
  const lead = sel.length - sel.trimStart().length;
  const innerStart = start + lead + m.length;
  const wrapped = sel.slice(0, lead) + m + trimmed + m + sel.slice(lead + trimmed.length);
  return { text: text.slice(0, start) + wrapped + text.slice(end), start: innerStart, end: innerStart + trimmed.length };
}

function touchedLines(state: EditState): { from: number; to: number } {
  const { text, start, end } = state;
  const from = text.lastIndexOf("\n", start - 1) + 1;
  const last = end > start && text[end - 1] === "\n" ? end - 1 : end;
  const nl = text.indexOf("\n", last);
  return { from, to: nl < 0 ? text.length : nl };
}

const LIST_PREFIX = /^(\s*)(?:[-*+] \[[ xX]\] |[-*+] |\d+[.)] )/;
const HEADING_PREFIX = /^#{1,6}\s+/;
const QUOTE_PREFIX = /^> ?/;

function hasFormat(line: string, format: LineFormat): boolean {
  switch (format) {
    case "h1":
      return /^# /.test(line);
    case "h2":
      return /^## /.test(line);
    case "bullet":
      return /^\s*[-*+] (?!\[[ xX]\] )/.test(line);
    case "numbered":
      return /^\s*\d+[.)] /.test(line);
    case "check":
      return /^\s*[-*+] \[[ xX]\] /.test(line);
    case "quote":
      return QUOTE_PREFIX.test(line);
  }
}

function stripFamily(line: string, format: LineFormat): { indent: string; rest: string } {
  if (format === "h1" || format === "h2") return { indent: "", rest: line.replace(HEADING_PREFIX, "") };
  if (format === "quote") return { indent: "", rest: line.replace(QUOTE_PREFIX, "") };
  const m = LIST_PREFIX.exec(line);
  if (m) return { indent: m[1] as string, rest: line.slice(m[0].length) };
  const indent = /^\s*/.exec(line)?.[0] ?? "";
  return { indent, rest: line.slice(indent.length) };
}

function prefixOf(format: LineFormat, n: number): string {
  switch (format) {
    case "h1":
      return "# ";
    case "h2":
      return "## ";
    case "bullet":
      return "- ";
    case "numbered":
      return `${n}. `;
    case "check":
      return "- [ ] ";
    case "quote":
      return "> ";
  }
}

export function toggleLineFormat(state: EditState, format: LineFormat): EditState {
  const { text, start, end } = state;
  const { from, to } = touchedLines(state);
  const lines = text.slice(from, to).split("\n");
  const single = lines.length === 1;
  const counted = (l: string) => single || l.trim() !== "";
  const remove = lines.filter(counted).every((l) => hasFormat(l, format));
  let n = 0;
  const rewritten = lines.map((line) => {
    if (!counted(line)) return line;
    const { indent, rest } = stripFamily(line, format);
    if (remove) return indent + rest;
    n += 1;
    return indent + prefixOf(format, n) + rest;
  });
  const block = rewritten.join("\n");
  const next = text.slice(0, from) + block + text.slice(to);
  if (start === end && single) {
    const caret = Math.max(from, Math.min(from + block.length, start + block.length - (to - from)));
    return { text: next, start: caret, end: caret };
  }
  return { text: next, start: from, end: from + block.length };
}

const CHECK_LINE = /^(\s*[-*+] \[)([ xX])(\] )/;

export function toggleChecks(state: EditState): EditState | null {
  const { from, to } = touchedLines(state);
  const lines = state.text.slice(from, to).split("\n");
  const checks = lines.map((l) => CHECK_LINE.exec(l));
  if (!checks.some(Boolean)) return null;
  const tick = checks.some((m) => m && m[2] === " ");
  const block = lines.map((l) => l.replace(CHECK_LINE, (_, a: string, __: string, b: string) => `${a}${tick ? "x" : " "}${b}`)).join("\n");
  return { text: state.text.slice(0, from) + block + state.text.slice(to), start: state.start, end: state.end };
}

export function insertLink(state: EditState): EditState {
  const { text, start, end } = state;
  const sel = text.slice(start, end);
  if (/^https?:\/\/\S+$/.test(sel)) {
    return { text: `${text.slice(0, start)}[](${sel})${text.slice(end)}`, start: start + 1, end: start + 1 };
  }
  const label = sel === "" ? "link text" : sel;
  const next = `${text.slice(0, start)}[${label}](https://)${text.slice(end)}`;
  if (sel === "") return { text: next, start: start + 1, end: start + 1 + label.length };
  const scheme = start + 1 + label.length + 2;
  return { text: next, start: scheme, end: scheme + 8 };
}

export function continueList(state: EditState): EditState | null {
  const { text, start, end } = state;
  if (start !== end) return null;
  const from = text.lastIndexOf("\n", start - 1) + 1;
  const nl = text.indexOf("\n", start);
  const to = nl < 0 ? text.length : nl;
  const line = text.slice(from, to);
  let prefix: string | null = null;
  let next = "";
  let m: RegExpExecArray | null;
  if ((m = /^(\s*)[-*+] \[[ xX]\] /.exec(line))) {
    prefix = m[0];
    next = `${m[1]}- [ ] `;
  } else if ((m = /^\s*[-*+] /.exec(line))) {
    prefix = m[0];
    next = m[0];
  } else if ((m = /^(\s*)(\d+)([.)]) /.exec(line))) {
    prefix = m[0];
    next = `${m[1]}${Number(m[2]) + 1}${m[3]} `;
  } else if ((m = /^> ?/.exec(line))) {
    prefix = m[0];
    next = "> ";
  }
  if (prefix === null || start - from < prefix.length) return null;
  if (line.slice(prefix.length).trim() === "") {
    return { text: text.slice(0, from) + text.slice(to), start: from, end: from };
  }
  const insert = `\n${next}`;
  return { text: text.slice(0, start) + insert + text.slice(end), start: start + insert.length, end: start + insert.length };
}

export function insertImageLine(text: string, start: number, end: number, line: string): EditState {
  const before = text.slice(0, start);
  const after = text.slice(end);
  const insert = (before === "" || before.endsWith("\n") ? "" : "\n") + line + (after.startsWith("\n") ? "" : "\n");
  return { text: before + insert + after, start: start + insert.length, end: start + insert.length };
}

/** Puts a command's result into the text area through the editing commands, so undo works. */
export function applyEdit(area: HTMLTextAreaElement, next: EditState, setValue: (text: string) => void): void {
  const old = area.value;
  const select = () => area.setSelectionRange(next.start, next.end);
  if (old === next.text) {
    area.focus();
    select();
    return;
  }
  let p = 0;
  while (p < old.length && p < next.text.length && old[p] === next.text[p]) p++;
  let s = 0;
  while (s < old.length - p && s < next.text.length - p && old[old.length - 1 - s] === next.text[next.text.length - 1 - s]) s++;
  const replacement = next.text.slice(p, next.text.length - s);
  area.focus();
  area.setSelectionRange(p, old.length - s);
  let done = false;
  try {
    done = replacement === "" ? document.execCommand("delete") : document.execCommand("insertText", false, replacement);
  } catch {
    done = false;
  }
  if (!done || area.value !== next.text) setValue(next.text);
  select();
  requestAnimationFrame(select);
}
