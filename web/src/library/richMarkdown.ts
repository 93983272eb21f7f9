// The Markdown of a rich editor's content: the note editor's (the reverse of MarkdownView's
// document mode) and the feedback details editor's, which keeps its text as typed and has one
// heading level.
//
// The note editor's text is the user's file, so what the user did not touch is written back as
// it was: `keepSources` remembers, for every block (and list item) the editor rendered, the
// Markdown it came from and what it converts to; a block that still converts to the same gives
// back its own source. Only blocks the user changed are written anew, with as few backslashes as
// keep their meaning; the blank lines and line breaks between blocks stay as the source had them.

import { imageMarkdown, parseBlocks, parseBlockSpans, parseInline, type Block } from "./markdown";

type Escaping = "all" | "needed" | "none";

interface RichMarkdownStyle {
  /** Which of Markdown's own characters in the text get a backslash. */
  escape: Escaping;
  /** The one level every heading (H1 to H4) takes, or null for each its own (H2 to H4). */
  heading: number | null;
  /** Non-breaking spaces stay (the block had its own); else they are the editor's, made plain. */
  nbsp?: boolean;
  /** Characters that always get their backslash, as the block wrote them. */
  always?: ReadonlySet<string>;
}

const NOTE: RichMarkdownStyle = { escape: "all", heading: null };
const FEEDBACK: RichMarkdownStyle = { escape: "none", heading: 3 };

const SPECIAL = "`*_[]~";

function escapeText(raw: string, style: RichMarkdownStyle): string {
  const text = style.nbsp ? raw : raw.replace(/\u00a0/g, " ");
  switch (style.escape) {
    case "all":
      return text.replace(/[\\`*_[\]~]/g, (c) => `\\${c}`);
    case "needed": {
      // Only a backslash that would escape what follows it; whether that keeps the text's
      // meaning is checked for the whole block (see `written`).
      const light = text.replace(/\\(?=[\\`*_[\]~]|$)/g, "\\\\");
      const always = style.always;
      return always && always.size > 0 ? light.replace(/[`*_[\]~]/g, (c) => (always.has(c) ? `\\${c}` : c)) : light;
    }
    case "none":
      return text;
  }
}

/** The characters a block's source only ever wrote with a backslash (as `\*`), never bare. */
function sourceEscapes(source: string): Set<string> {
  const escaped = new Set<string>();
  const bare = new Set<string>();
  for (let i = 0; i < source.length; i++) {
    const c = source[i] as string;
    if (c === "\\") {
      const next = source[i + 1];
      if (next !== undefined && (next === "\\" || SPECIAL.includes(next))) {
        if (next !== "\\") escaped.add(next);
        i++;
      }
    } else if (SPECIAL.includes(c)) bare.add(c);
  }
  return new Set([...escaped].filter((c) => !bare.has(c)));
}

/** How a block the user changed is written: with the non-breaking spaces and backslashes its source had. */
function styleOf(node: Node): Partial<RichMarkdownStyle> {
  const kept = node instanceof Element ? keptElements.get(node) : undefined;
  if (!kept) return {};
  return { nbsp: kept.source.includes("\u00a0"), always: sourceEscapes(kept.source) };
}

// A mark around nothing but blanks would stand as literal characters (or a rule) to other
// readers, so one the user made is left out; one the note already had ("_ _ _") is what the user
// typed there, so it stays.
const mark = (sign: string, inner: string, el: Element) =>
  inner.trim() || (inner !== "" && keptMarks.has(el)) ? `${sign}${inner}${sign}` : inner;

// A code block's line breaks until the block's text is tidied, so that its blank lines are not
// taken for the ones between blocks.
const CODE_BREAK = "\uE001";

// ---- What the editor rendered ----------------------------------------------------------------

interface Kept {
  /** The Markdown the element was rendered from. */
  source: string;
  /** What the element converted to when it was rendered. */
  converted: string;
}

interface RootSources {
  /** Each kept block's place in the source's order. */
  index: Map<Element, number>;
  /** The text before each kept block, and last the text after the last one. */
  gaps: string[];
  /** The source's line break, for what is written anew. */
  newline: string;
}

const keptElements = new WeakMap<Element, Kept>();
const keptRoots = new WeakMap<Node, RootSources>();
const keptMarks = new WeakSet<Element>();

/**
 * Remembers the source of each block the rich editor just rendered from `text` into `root` (one
 * element per block, one list item per item, before anything else is added).
 */
export function keepSources(root: HTMLElement, text: string): void {
  const { spans } = parseBlockSpans(text, { document: true, images: true });
  // Where each line starts and ends in the text as it is, so that sources keep their own line
  // breaks ("\r\n" too); the lines are those the spans count.
  const starts: number[] = [];
  const ends: number[] = [];
  const breaks = /\r\n?|\n/g;
  let newline: string | null = null;
  let offset = 0;
  for (let m = breaks.exec(text); m; m = breaks.exec(text)) {
    newline ??= m[0];
    starts.push(offset);
    ends.push(m.index);
    offset = m.index + m[0].length;
  }
  starts.push(offset);
  ends.push(text.length);
  const startOf = (line: number) => starts[line] ?? text.length;
  const endOf = (to: number) => ends[to - 1] ?? text.length;
  const slice = (from: number, to: number) => text.slice(startOf(from), endOf(to));
  const elements = Array.from(root.children);
  keptRoots.delete(root);
  // A note of nothing but blank lines has no block: its text is all one gap.
  if (spans.length === 0 && elements.length === 0) keptRoots.set(root, { index: new Map(), gaps: [text], newline: newline ?? "\n" });
  if (spans.length === 0 || elements.length !== spans.length) return;
  // Before anything is converted, as the marks are written by whether they were here.
  for (const m of Array.from(root.querySelectorAll("em, strong, del"))) keptMarks.add(m);
  const info: RootSources = { index: new Map(), gaps: [], newline: newline ?? "\n" };
  let previousEnd = 0;
  spans.forEach((span, i) => {
    const el = elements[i] as Element;
    keptElements.set(el, { source: slice(span.from, span.to), converted: nodeMarkdown(el, NOTE, false) });
    if (span.items) {
      const items = Array.from(el.children).filter((c) => c.tagName === "LI");
      span.items.forEach((item, n) => {
        const li = items[n];
        if (li) keptElements.set(li, { source: slice(item.from, item.to), converted: itemContent(li, NOTE, false) });
      });
    }
    info.gaps.push(text.slice(previousEnd, startOf(span.from)));
    info.index.set(el, i);
    previousEnd = endOf(span.to);
  });
  info.gaps.push(text.slice(previousEnd));
  keptRoots.set(root, info);
}

/** The element's own source when it still converts to what it did when rendered. */
function untouched(el: Element, converted: () => string): string | null {
  const kept = keptElements.get(el);
  return kept && converted() === kept.converted ? kept.source : null;
}

// ---- Converting ------------------------------------------------------------------------------

function children(node: Node, style: RichMarkdownStyle, keep: boolean): string {
  return Array.from(node.childNodes).map((c) => nodeMarkdown(c, style, keep)).join("");
}

function itemContent(li: Element, style: RichMarkdownStyle, keep: boolean): string {
  const box = li.querySelector(":scope > input[type=checkbox]") as HTMLInputElement | null;
  const check = box ? (box.checked ? "[x] " : "[ ] ") : "";
  return `${check}${unpadded(children(li, style, keep)).trimStart()}`;
}

function listMarkdown(list: HTMLElement, ordered: boolean, style: RichMarkdownStyle, keep: boolean): string {
  const marker = list.dataset.mdMarker ?? (ordered ? "." : "-");
  const items = Array.from(list.children).filter((c) => c.tagName === "LI");
  let number = 0;
  const lines = items.map((li) => {
    const own = keep ? untouched(li, () => itemContent(li, NOTE, false)) : null;
    const counted = own === null ? null : /^\s*(\d+)[.)]/.exec(own);
    number = counted ? Number(counted[1]) : number + 1;
    if (own !== null) return own;
    // A changed item keeps the indent and marker its source gave it (an item of a nested list).
    const source = keep ? keptElements.get(li)?.source : undefined;
    const prefix = source === undefined ? null : /^[^\S\n]*(?:[-*+]|\d{1,9}[.)])[^\S\n]+/.exec(source)?.[0];
    return `${prefix ?? `${ordered ? `${number}${marker}` : marker} `}${itemContent(li, style, keep)}`;
  });
  return `\n\n${lines.join("\n")}\n\n`;
}

function nodeMarkdown(node: Node, style: RichMarkdownStyle, keep: boolean): string {
  if (node.nodeType === Node.TEXT_NODE) {
    const text = node.textContent ?? "";
    // A backslash at the end of a line was written that way (the subset shows it as it is), so it
    // gets no second one.
    if (style.escape === "needed" && text.endsWith("\\") && node.nextSibling instanceof HTMLElement && node.nextSibling.tagName === "BR")
      return `${escapeText(text.slice(0, -1), style)}\\`;
    return escapeText(text, style);
  }
  if (!(node instanceof HTMLElement)) return "";
  const inner = () => children(node, style, keep);
  switch (node.tagName) {
    case "BR":
      return "\n";
    case "B":
    case "STRONG":
      return mark("**", inner(), node);
    case "I":
    case "EM":
      return mark(node.dataset.mdMark === "_" ? "_" : "*", inner(), node);
    case "S":
    case "STRIKE":
    case "DEL":
      return mark("~~", inner(), node);
    case "PRE":
      return `\n\n\`\`\`${node.dataset.mdInfo ?? ""}\n${(node.textContent ?? "").replace(/\n/g, CODE_BREAK)}\n\`\`\`\n\n`;
    case "CODE":
      return `\`${node.textContent ?? ""}\``;
    case "H1":
    case "H2":
    case "H3":
    case "H4": {
      if (node.tagName === "H1" && style.heading === null) return inner();
      const level = style.heading ?? Number(node.tagName[1]) - 1;
      const marks = Number(node.dataset.mdMarks);
      const count = Number.isInteger(marks) && marks >= level && Math.min(3, marks) === level ? marks : level;
      return `\n\n${"#".repeat(count)} ${inner().trim()}\n\n`;
    }
    case "UL":
      return listMarkdown(node, false, style, keep);
    case "OL":
      return listMarkdown(node, true, style, keep);
    case "BLOCKQUOTE":
      return `\n\n${unpadded(inner()).split("\n").map((l) => `> ${l}`).join("\n")}\n\n`;
    case "P":
    case "DIV":
      return `\n\n${inner()}\n\n`;
    case "SPAN":
      if (node.classList.contains("md-link")) return `[${inner()}](${node.title})`;
      if (node.classList.contains("md-image-grip")) return "";
      return inner();
    case "FIGURE": {
      const src = node.dataset.src;
      if (!src) return inner();
      const width = Number(node.querySelector("img")?.getAttribute("width"));
      return `\n\n${imageMarkdown(node.dataset.alt, src, width > 0 ? width : null)}\n\n`;
    }
    case "IMG":
    case "INPUT":
      return "";
    default:
      return inner();
  }
}

// Without the blank lines at either end; the first line keeps its indent, which can be all that
// keeps it from reading as a heading or a quote.
// The last line keeps its trailing spaces (two of them are a line break to other readers).
const unpadded = (text: string) => text.replace(/^\s*\n/, "").replace(/\n\s*$/, "");

// Blocks are written with blank lines on both sides: where they meet, the lines are made one.
const tidy = (markdown: string) =>
  unpadded(markdown.replace(/\r\n?/g, "\n").replace(/\n{3,}/g, "\n\n")).replaceAll(CODE_BREAK, "\n");

function markdownOf(root: Node, style: RichMarkdownStyle): string {
  const markdown = Array.from(root.childNodes).map((c) => nodeMarkdown(c, style, false)).join("");
  return tidy(markdown.replaceAll(CODE_BREAK, "\n")).trim();
}

// What a piece of Markdown shows: its blocks with the inline tokens of their text.
function meaning(markdown: string): string {
  const inline = (text: string) => parseInline(text, true);
  const shown = (block: Block) => {
    switch (block.type) {
      case "heading":
        return { ...block, text: inline(block.text) };
      case "list":
        return { ...block, items: block.items.map(inline) };
      case "quote":
      case "paragraph":
        return { ...block, lines: block.lines.map(inline) };
      default:
        return block;
    }
  };
  return JSON.stringify(parseBlocks(markdown, { document: true, images: true }).map(shown));
}

/** Changed content written with as few backslashes as keep its meaning. */
function written(nodes: Node[], own: Partial<RichMarkdownStyle> = {}): string {
  const write = (escape: Escaping) => tidy(nodes.map((n) => nodeMarkdown(n, { ...NOTE, ...own, escape }, true)).join(""));
  const safe = write("all");
  const light = write("needed");
  return light === safe || meaning(light) === meaning(safe) ? light : safe;
}

/** The Markdown of the rich note editor's node tree; what the user did not change stays as it was. */
export function richToMarkdown(root: Node): string {
  const sources = keptRoots.get(root);
  if (!sources) return written(Array.from(root.childNodes));
  const { index, gaps, newline } = sources;
  const lines = (text: string) => (newline === "\n" ? text : text.replace(/\n/g, newline));
  // Each block of the source is a piece of its own, with its place there; what the user added
  // between them is written together.
  type Piece = { text: string; at: number | null; changed: boolean };
  const pieces: Piece[] = [];
  const push = (text: string, at: number | null, changed: boolean) => {
    if (text !== "") pieces.push({ text, at, changed });
  };
  let added: Node[] = [];
  const flushAdded = () => {
    push(lines(written(added)), null, true);
    added = [];
  };
  for (const node of Array.from(root.childNodes)) {
    const at = node instanceof Element ? index.get(node) : undefined;
    if (at === undefined) {
      added.push(node);
      continue;
    }
    flushAdded();
    const own = untouched(node as Element, () => nodeMarkdown(node, NOTE, false));
    push(own ?? lines(written([node], styleOf(node))), at, own === null);
  }
  flushAdded();
  // Blocks that followed each other in the source keep the text between them, unless next to a
  // changed block it would make the two read as something else (an indented line after a list
  // continues its last item); other blocks stand one blank line apart.
  const readsAlike = (a: string, gap: string, b: string) => meaning(a + gap + b) === meaning(`${a}\n\n${b}`);
  let out = "";
  pieces.forEach((piece, i) => {
    const previous = pieces[i - 1];
    const after = previous ? previous.at : -1;
    const own = piece.at !== null && after !== null && piece.at === after + 1 ? (gaps[piece.at] as string) : null;
    if (!previous) out += own ?? "";
    else if (own !== null && (!(previous.changed || piece.changed) || readsAlike(previous.text, own, piece.text))) out += own;
    else out += lines("\n\n");
    out += piece.text;
  });
  if (out === "") return index.size === 0 ? (gaps[0] as string) : "";
  return out + (gaps[gaps.length - 1] as string);
}

/** The Markdown of the feedback details editor's content, its text as typed and non-breaking spaces made plain. */
export function editorMarkdown(root: HTMLElement): string {
  return markdownOf(root, FEEDBACK).replace(/\u00a0/g, " ");
}
