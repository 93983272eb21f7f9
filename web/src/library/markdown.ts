// The program's Markdown subset: block parsing, inline tokens and image lines. Rendering to
// React elements is in components/MarkdownView.tsx; nothing here ever produces HTML text.
//
// Two modes: plain (card and chat answers: paragraphs, lists, code, bold and inline code) and
// document (notes, scripts, meeting and release notes: also headings, quotes, strike, links,
// emphasis, checklists and backslash escapes).

// The optional fields say how the source wrote a block, so that the rich editor can write it back
// the same way: a heading's number of "#", a fence's text after the backticks, a list's bullet or
// the character after its numbers.
export type Block =
  | { type: "image"; alt: string; src: string; width: number | null }
  | { type: "heading"; level: 1 | 2 | 3; text: string; marks?: number }
  | { type: "code"; lines: string[]; info?: string }
  | { type: "list"; ordered: boolean; items: string[]; marker?: string }
  | { type: "quote"; lines: string[] }
  | { type: "paragraph"; lines: string[] };

export const MIN_IMAGE_WIDTH = 48;
export const MAX_IMAGE_WIDTH = 4000;

const IMAGE_LINE = /^\s*!\[([^\]|]*)(?:\|(\d{1,4}))?\]\(([^)\s]+)\)\s*$/;
const BULLET = /^\s*[-*+]\s+/;
const NUMBERED = /^\s*\d+[.)]\s+/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const HEADING_MARKS = /^#{1,6}\s+/;

// White space as the patterns' "\s" and String.prototype.trim see it.
const SPACE = /\s/u;
const isSpace = (code: number) => (code < 128 ? code === 32 || (code >= 9 && code <= 13) : SPACE.test(String.fromCharCode(code)));

/** Where the first character that is not white space stands, the line's length when none does. */
function indentOf(line: string): number {
  let at = 0;
  while (at < line.length && isSpace(line.charCodeAt(at))) at++;
  return at;
}

/** The image of an image line, with a width under 48 dropped and one over 4000 capped; else null. */
export function parseImageLine(line: string): { alt: string; src: string; width: number | null } | null {
  const m = IMAGE_LINE.exec(line);
  if (!m) return null;
  let width: number | null = m[2] === undefined ? null : Number(m[2]);
  if (width !== null && width < MIN_IMAGE_WIDTH) width = null;
  if (width !== null) width = Math.min(width, MAX_IMAGE_WIDTH);
  return { alt: m[1] as string, src: m[3] as string, width };
}

/** The written form of an image line. */
export function imageMarkdown(alt: string | null | undefined, src: string, width?: number | null): string {
  const cleanAlt = (alt ?? "image").replace(/[\]|\r\n]/g, " ").trim() || "image";
  const w =
    width === null || width === undefined || !Number.isFinite(width)
      ? ""
      : `|${Math.round(Math.min(MAX_IMAGE_WIDTH, Math.max(MIN_IMAGE_WIDTH, width)))}`;
  return `![${cleanAlt}${w}](${src})`;
}

/** ".images/" and one file name ending in an image extension. */
export function isNoteImageSource(src: string): boolean {
  return /^\.images\/[^/\\]+\.(png|jpe?g|gif|webp)$/i.test(src);
}

/** Lines [from, to) of the source that a block (or a list item) was made of. */
export interface LineSpan {
  from: number;
  to: number;
}

export interface BlockSpan extends LineSpan {
  /** A list's items. */
  items?: LineSpan[];
}

export function parseBlocks(text: string, options: { document?: boolean; images?: boolean } = {}): Block[] {
  return parseBlockSpans(text, options).blocks;
}

/** The blocks with the source lines each was made of; `lines` are the text's lines ("\r\n" read as "\n"). */
export function parseBlockSpans(
  text: string,
  options: { document?: boolean; images?: boolean } = {},
): { blocks: Block[]; spans: BlockSpan[]; lines: string[] } {
  const doc = options.document === true;
  const blocks: Block[] = [];
  const spans: BlockSpan[] = [];
  const lines = (text.includes("\r") ? text.replace(/\r\n?/g, "\n") : text).split("\n");
  let current: Block | null = null;
  let span: BlockSpan = { from: 0, to: 0 };
  let at = 0;
  const close = () => {
    if (current) {
      blocks.push(current);
      spans.push(span);
    }
    current = null;
  };
  const start = (block: Block) => {
    close();
    current = block;
    span = block.type === "list" ? { from: at, to: at + 1, items: [{ from: at, to: at + 1 }] } : { from: at, to: at + 1 };
  };
  const whole = (block: Block) => {
    start(block);
    close();
  };
  for (; at < lines.length; at++) {
    const line = lines[at] as string;
    const open = current as Block | null;
    // Each pattern is tried only on the lines whose first character it needs.
    const indent = indentOf(line);
    const first = line[indent];
    const fence = first === "`" && line.startsWith("```", indent);
    if (open?.type === "code") {
      span.to = at + 1;
      if (fence) close();
      else open.lines.push(line);
      continue;
    }
    if (fence) {
      const info = line.trim().slice(3);
      start(info ? { type: "code", lines: [], info } : { type: "code", lines: [] });
      continue;
    }
    if (indent === line.length) {
      close();
      continue;
    }
    if (options.images && first === "!") {
      const image = parseImageLine(line);
      if (image) {
        whole({ type: "image", ...image });
        continue;
      }
    }
    const bullet = first === "-" || first === "*" || first === "+" ? BULLET.exec(line) : null;
    const numbered = first !== undefined && first >= "0" && first <= "9" ? NUMBERED.exec(line) : null;
    if (bullet || numbered) {
      const ordered = numbered !== null;
      const prefix = ((bullet ?? numbered) as RegExpExecArray)[0];
      const content = line.slice(prefix.length);
      if (open?.type === "list" && open.ordered === ordered) {
        open.items.push(content);
        span.items?.push({ from: at, to: at + 1 });
        span.to = at + 1;
      } else {
        const marker = (ordered ? /[.)]/.exec(prefix)?.[0] : prefix.trim()) ?? "";
        start({ type: "list", ordered, items: [content], marker });
      }
      continue;
    }
    if (doc) {
      const heading = indent === 0 && first === "#" ? HEADING.exec(line) : null;
      if (heading) {
        const marks = (heading[1] as string).length;
        whole({ type: "heading", level: Math.min(3, marks) as 1 | 2 | 3, text: heading[2] as string, marks });
        continue;
      }
      if (indent === 0 && first === ">") {
        const content = line.slice(line.length > 1 && isSpace(line.charCodeAt(1)) ? 2 : 1);
        if (open?.type === "quote") {
          open.lines.push(content);
          span.to = at + 1;
        } else start({ type: "quote", lines: [content] });
        continue;
      }
    }
    // In plain mode a heading is a paragraph line without its marks.
    const content = !doc && first === "#" && indent === 0 ? line.replace(HEADING_MARKS, "") : line;
    // An indented line continues the list item before it (a line left without marks never starts with white space).
    if (open?.type === "list" && indent > 0) {
      open.items[open.items.length - 1] += ` ${content.trim()}`;
      const item = span.items?.[span.items.length - 1];
      if (item) item.to = at + 1;
      span.to = at + 1;
    } else if (open?.type === "paragraph") {
      open.lines.push(content);
      span.to = at + 1;
    } else {
      start({ type: "paragraph", lines: [content] });
    }
  }
  close();
  return { blocks, spans, lines };
}

// ---- Inline tokens ---------------------------------------------------------------------------

export type Inline =
  | { type: "text"; text: string }
  | { type: "strong" | "strike"; children: Inline[] }
  | { type: "em"; children: Inline[]; underscore?: true }
  | { type: "code"; text: string }
  | { type: "link"; children: Inline[]; target: string };

const ESCAPABLE = /\\([\\`*_[\]~])/g;
const WORD_CHAR = /[\p{L}\p{N}_]/u;

/** The first position at or after `from` that `test` accepts, -1 for none; asked with growing `from`, it scans the text once. */
function finder(text: string, test: string | ((code: number) => boolean)): (from: number) => number {
  let known = -2;
  return (from) => {
    if (known === -1 || known >= from) return known;
    if (typeof test === "string") known = text.indexOf(test, from);
    else {
      known = -1;
      for (let i = from; i < text.length; i++) {
        if (test(text.charCodeAt(i))) {
          known = i;
          break;
        }
      }
    }
    return known;
  };
}

// The code point just before and at a position is a letter, digit or underscore.
function wordBefore(text: string, at: number): boolean {
  if (at <= 0) return false;
  const low = text.charCodeAt(at - 1);
  const start = low >= 0xdc00 && low <= 0xdfff && at >= 2 ? at - 2 : at - 1;
  return WORD_CHAR.test(String.fromCodePoint(text.codePointAt(start) ?? 0));
}
const wordAt = (text: string, at: number) => at < text.length && WORD_CHAR.test(String.fromCodePoint(text.codePointAt(at) ?? 0));

/**
 * The inline tokens of a text, leftmost first, each as [start, end): code (backticks around
 * anything without one), strong (two asterisks around anything without one), and in document mode
 * strike (two tildes likewise), a link ("[" text without "]" "](" a target without white space
 * ")"), emphasis with one asterisk, and emphasis with underscores not inside a word. One pass: each
 * closing character is looked up from where the last look-up for it stopped.
 */
function inlineSpans(text: string, doc: boolean): number[] {
  const spans: number[] = [];
  // Made on first use: most texts hold few of these characters.
  const finders = new Map<string, (from: number) => number>();
  const next = (key: string, from: number) => {
    let find = finders.get(key);
    if (!find) {
      find = finder(text, key === " " ? isSpace : key);
      finders.set(key, find);
    }
    return find(from);
  };
  const pair = (ch: string, at: number, width: number): number => {
    const end = next(ch, at + width);
    if (end <= at + width) return -1;
    if (width === 1) return end + 1;
    return text[end + 1] === ch ? end + 2 : -1;
  };
  let at = 0;
  while (at < text.length) {
    const ch = text[at];
    let end = -1;
    if (ch === "`") end = pair("`", at, 1);
    else if (ch === "*") {
      // Emphasis can't begin with a second asterisk, so "**" is only ever strong.
      if (text[at + 1] === "*") end = pair("*", at, 2);
      else if (doc) end = pair("*", at, 1);
    } else if (!doc) {
      at++;
      continue;
    } else if (ch === "~" && text[at + 1] === "~") end = pair("~", at, 2);
    else if (ch === "[") {
      const close = next("]", at + 1);
      if (close >= 0 && text[close + 1] === "(") {
        // The target: at least one character, none of them white space, up to the first ")" after the first.
        const target = close + 2;
        const space = next(" ", target);
        const paren = target < text.length && space !== target ? next(")", target + 1) : -1;
        if (paren >= 0 && (space < 0 || paren < space)) end = paren + 1;
      }
    } else if (ch === "_" && !wordBefore(text, at)) {
      const close = next("_", at + 1);
      if (close > at + 1 && !wordAt(text, close + 1)) end = close + 1;
    }
    if (end < 0) {
      at++;
      continue;
    }
    spans.push(at, end);
    at = end;
  }
  return spans;
}

// An escaped character, as the scanner sees it: neither markup, a letter nor white space.
const ESCAPED = "\uE000\uE000";

/**
 * The tokens of `source`, found in `scanned`: the same text, or with every escape ("\\" and the
 * character it escapes) in document mode replaced by ESCAPED, so that positions in one are
 * positions in the other. Texts are read from the source: escapes undone outside code, kept as
 * written inside it.
 */
function tokens(source: string, scanned: string, doc: boolean, escapes: boolean): Inline[] {
  const plain = (from: number, to: number) => {
    const s = source.slice(from, to);
    return escapes ? s.replace(ESCAPABLE, "$1") : s;
  };
  const inner = (from: number, to: number) => tokens(source.slice(from, to), scanned.slice(from, to), doc, escapes);
  const out: Inline[] = [];
  let last = 0;
  const spans = inlineSpans(scanned, doc);
  for (let i = 0; i < spans.length; i += 2) {
    const at = spans[i] as number;
    const end = spans[i + 1] as number;
    if (at > last) out.push({ type: "text", text: plain(last, at) });
    const ch = scanned[at];
    if (ch === "`") out.push({ type: "code", text: source.slice(at + 1, end - 1) });
    else if (ch === "*" && scanned[at + 1] === "*") out.push({ type: "strong", children: inner(at + 2, end - 2) });
    else if (ch === "~") out.push({ type: "strike", children: inner(at + 2, end - 2) });
    else if (ch === "[") {
      const split = scanned.indexOf("](", at);
      out.push({ type: "link", children: inner(at + 1, split), target: plain(split + 2, end - 1) });
    } else {
      const children = inner(at + 1, end - 1);
      out.push(ch === "_" ? { type: "em", children, underscore: true } : { type: "em", children });
    }
    last = end;
  }
  if (last < source.length) out.push({ type: "text", text: plain(last, source.length) });
  return out;
}

/** The inline tokens of one block's text. */
export function parseInline(text: string, doc: boolean): Inline[] {
  if (!doc || !text.includes("\\")) return tokens(text, text, doc, false);
  return tokens(text, text.replace(ESCAPABLE, ESCAPED), true, true);
}

/** A checklist item's state and text, in document mode. */
export function checkItem(item: string): { done: boolean; text: string } | null {
  const m = /^\[([ xX])\] /.exec(item);
  return m ? { done: m[1] !== " ", text: item.slice(4) } : null;
}
