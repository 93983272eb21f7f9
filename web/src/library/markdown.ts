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

type BlockOptions = { document?: boolean; images?: boolean };

export function parseBlocks(text: string, options: BlockOptions = {}): Block[] {
  return blocksOf(newlines(text), options, null);
}

/** The blocks with the source lines each was made of; `lines` are the text's lines ("\r\n" read as "\n"). */
export function parseBlockSpans(text: string, options: BlockOptions = {}): { blocks: Block[]; spans: BlockSpan[]; lines: string[] } {
  const normal = newlines(text);
  const spans: BlockSpan[] = [];
  return { blocks: blocksOf(normal, options, spans), spans, lines: normal.split("\n") };
}

const newlines = (text: string) => (text.includes("\r") ? text.replace(/\r\n?/g, "\n") : text);

/**
 * The blocks of a text whose lines end in "\n", and into `spans` (when given) the lines each was
 * made of. Lines are taken from the text one at a time, so that those no block keeps are let go at once.
 */
function blocksOf(text: string, options: BlockOptions, spans: BlockSpan[] | null): Block[] {
  const doc = options.document === true;
  const blocks: Block[] = [];
  let current: Block | null = null;
  // The open block's lines are [from, to); a list's items follow each other, so each ends where
  // the next starts and only their first lines are kept (when spans are asked for).
  let from = 0;
  let to = 0;
  let items: number[] = [];
  let at = 0;
  const close = () => {
    if (!current) return;
    blocks.push(current);
    if (spans) {
      const span: BlockSpan = { from, to };
      if (current.type === "list") span.items = items.map((first, i) => ({ from: first, to: items[i + 1] ?? to }));
      spans.push(span);
    }
    current = null;
  };
  const start = (block: Block) => {
    close();
    current = block;
    from = at;
    to = at + 1;
    if (spans && block.type === "list") items = [at];
  };
  const whole = (block: Block) => {
    start(block);
    close();
  };
  for (let next = 0; next <= text.length; at++) {
    let end = text.indexOf("\n", next);
    if (end < 0) end = text.length;
    const line = text.slice(next, end);
    next = end + 1;
    const open = current as Block | null;
    // Each pattern is tried only on the lines whose first character it needs.
    const indent = indentOf(line);
    const first = line[indent];
    const fence = first === "`" && line.startsWith("```", indent);
    if (open?.type === "code") {
      to = at + 1;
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
        if (spans) items.push(at);
        to = at + 1;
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
          to = at + 1;
        } else start({ type: "quote", lines: [content] });
        continue;
      }
    }
    // In plain mode a heading is a paragraph line without its marks.
    const content = !doc && first === "#" && indent === 0 ? line.replace(HEADING_MARKS, "") : line;
    // An indented line continues the list item before it (a line left without marks never starts with white space).
    if (open?.type === "list" && indent > 0) {
      open.items[open.items.length - 1] += ` ${content.trim()}`;
      to = at + 1;
    } else if (open?.type === "paragraph") {
      open.lines.push(content);
      to = at + 1;
    } else {
      start({ type: "paragraph", lines: [content] });
    }
  }
  close();
  return blocks;
}

// ---- Inline tokens ---------------------------------------------------------------------------

export type Inline =
  | { type: "text"; text: string }
  | { type: "strong" | "strike"; children: Inline[] }
  | { type: "em"; children: Inline[]; underscore?: true }
  | { type: "code"; text: string }
  | { type: "link"; children: Inline[]; target: string };

const ESCAPABLE = /\\([\\`*_[\]~])/g;
const ESCAPABLE_CHARS = "\\`*_[]~";
const WORD_CHAR = /[\p{L}\p{N}_]/u;

// An escaped character, as the scanner sees it: neither markup, a letter nor white space.
const ESCAPED = "\uE000\uE000";
// The characters that tokens and escapes begin with.
const PLAIN_MARKUP = /[`*]/;
const DOC_MARKUP = /[`*~[_\\]/;
// The characters that close tokens, " " standing for any white space.
const CLOSERS = "`*~])_ ";

/**
 * The inline tokens of one text, leftmost first: code (backticks around anything without one),
 * strong (two asterisks around anything without one), and in document mode strike (two tildes
 * likewise), a link ("[" text without "]" "](" a target without white space ")"), emphasis with
 * one asterisk, and emphasis with underscores not inside a word.
 *
 * Tokens are looked for in `scanned`: the source itself, or in document mode the source with each
 * escape ("\\" and the character it escapes) replaced by ESCAPED, so that positions in one are
 * positions in the other. Texts are read from the source: escapes undone outside code, kept as
 * written inside it. A token's inside is read as a range of the same text, before the scan goes
 * past it; so every look-up for a closing character starts at or after the one before it, and
 * each resumes where the last one for that character stopped: the text is read once per closing
 * character, however it nests.
 */
class InlineScan {
  // Per closing character (in the order of CLOSERS), where it stands at or after the last look-up
  // for it (-1: nowhere after; -2: not looked up yet).
  private readonly found = [-2, -2, -2, -2, -2, -2, -2];

  constructor(
    private readonly source: string,
    private readonly scanned: string,
    private readonly doc: boolean,
    private readonly escapes: boolean,
  ) {}

  /** The tokens of the range [from, to). */
  tokens(from: number, to: number): Inline[] {
    const { source, scanned } = this;
    const out: Inline[] = [];
    let last = from;
    let at = from;
    while (at < to) {
      const end = this.opens(scanned[at] as string) ? this.tokenEnd(at, from, to) : -1;
      if (end < 0) {
        at++;
        continue;
      }
      if (at > last) out.push({ type: "text", text: this.text(last, at) });
      const ch = scanned[at];
      if (ch === "`") out.push({ type: "code", text: source.slice(at + 1, end - 1) });
      else if (ch === "*" && scanned[at + 1] === "*") out.push({ type: "strong", children: this.tokens(at + 2, end - 2) });
      else if (ch === "~") out.push({ type: "strike", children: this.tokens(at + 2, end - 2) });
      else if (ch === "[") {
        const close = this.find("]", at + 1, to);
        out.push({ type: "link", children: this.tokens(at + 1, close), target: this.text(close + 2, end - 1) });
      } else {
        const children = this.tokens(at + 1, end - 1);
        out.push(ch === "_" ? { type: "em", children, underscore: true } : { type: "em", children });
      }
      at = last = end;
    }
    if (last < to) out.push({ type: "text", text: this.text(last, to) });
    return out;
  }

  private opens(ch: string): boolean {
    return ch === "`" || ch === "*" || (this.doc && (ch === "~" || ch === "[" || ch === "_"));
  }

  /** Where the token that starts at `at` in the range [from, to) ends, -1 when none starts there. */
  private tokenEnd(at: number, from: number, to: number): number {
    const text = this.scanned;
    const ch = text[at];
    const doubled = at + 1 < to && text[at + 1] === ch;
    if (ch === "`") return this.pair("`", at, 1, to);
    // Emphasis can't begin with a second asterisk, so "**" is only ever strong.
    if (ch === "*") return doubled ? this.pair("*", at, 2, to) : this.doc ? this.pair("*", at, 1, to) : -1;
    if (!this.doc) return -1;
    if (ch === "~") return doubled ? this.pair("~", at, 2, to) : -1;
    if (ch === "[") {
      const close = this.find("]", at + 1, to);
      if (close < 0 || close + 1 >= to || text[close + 1] !== "(") return -1;
      // The target: at least one character, none of them white space, up to the first ")" after the first.
      const target = close + 2;
      const space = this.find(" ", target, to);
      const paren = target < to && space !== target ? this.find(")", target + 1, to) : -1;
      return paren >= 0 && (space < 0 || paren < space) ? paren + 1 : -1;
    }
    if (ch === "_" && !wordBefore(text, at, from)) {
      const close = this.find("_", at + 1, to);
      return close > at + 1 && !wordAt(text, close + 1, to) ? close + 1 : -1;
    }
    return -1;
  }

  /** The end of `width` of `ch`, something without `ch`, and `width` of `ch` again, from `at`; -1 for none. */
  private pair(ch: string, at: number, width: number, to: number): number {
    const end = this.find(ch, at + width, to);
    if (end <= at + width) return -1;
    if (width === 1) return end + 1;
    return end + 1 < to && this.scanned[end + 1] === ch ? end + 2 : -1;
  }

  /** The first position in [from, to) holding `ch`, -1 for none. */
  private find(ch: string, from: number, to: number): number {
    const slot = CLOSERS.indexOf(ch);
    let at = this.found[slot] as number;
    if (at !== -1 && at < from) {
      at = ch === " " ? spaceAt(this.scanned, from) : this.scanned.indexOf(ch, from);
      this.found[slot] = at;
    }
    return at < to ? at : -1;
  }

  private text(from: number, to: number): string {
    const s = this.source.slice(from, to);
    return this.escapes ? unescaped(s) : s;
  }
}

/** The text with the backslash of each escape taken out. */
function unescaped(text: string): string {
  let out = "";
  let kept = 0;
  for (let at = text.indexOf("\\"); at >= 0; at = text.indexOf("\\", at)) {
    if (at + 1 < text.length && ESCAPABLE_CHARS.includes(text[at + 1] as string)) {
      out += text.slice(kept, at);
      kept = at + 1;
      at += 2;
    } else at++;
  }
  return kept === 0 ? text : out + text.slice(kept);
}

function spaceAt(text: string, from: number): number {
  for (let i = from; i < text.length; i++) if (isSpace(text.charCodeAt(i))) return i;
  return -1;
}

// The code point just before `at` (not before `from`), or at `at` (before `to`), is a letter, digit or underscore.
function wordBefore(text: string, at: number, from: number): boolean {
  if (at <= from) return false;
  const low = text.charCodeAt(at - 1);
  const start = low >= 0xdc00 && low <= 0xdfff && at - 2 >= from ? at - 2 : at - 1;
  return WORD_CHAR.test(String.fromCodePoint(text.codePointAt(start) ?? 0));
}
const wordAt = (text: string, at: number, to: number) => at < to && WORD_CHAR.test(String.fromCodePoint(text.codePointAt(at) ?? 0));

/** The inline tokens of one block's text. */
export function parseInline(text: string, doc: boolean): Inline[] {
  // Most lines hold no markup at all.
  if (!(doc ? DOC_MARKUP : PLAIN_MARKUP).test(text)) return text === "" ? [] : [{ type: "text", text }];
  const escapes = doc && text.includes("\\");
  return new InlineScan(text, escapes ? text.replace(ESCAPABLE, ESCAPED) : text, doc, escapes).tokens(0, text.length);
}

/** A checklist item's state and text, in document mode. */
export function checkItem(item: string): { done: boolean; text: string } | null {
  const m = /^\[([ xX])\] /.exec(item);
  return m ? { done: m[1] !== " ", text: item.slice(4) } : null;
}
