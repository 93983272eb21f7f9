// The Markdown of a rich editor's content: the note editor's (the reverse of MarkdownView's
// document mode) and the feedback details editor's, which keeps its text as typed and has one
// heading level.
//
// The note editor's text is the user's file, so what the user did not touch is written back as
// it was: `keepSources` remembers, for every block (and list item) the editor rendered, the
// Markdown it came from and what it converts to; a block that still converts to the same gives
// back its own source, with the blank lines around it. Only blocks the user changed are written
// anew, with as few backslashes as keep their meaning.

import { imageMarkdown, parseBlocks, parseBlockSpans, parseInline, type Block } from "./markdown";

type Escaping = "all" | "needed" | "none";

interface RichMarkdownStyle {
  /** Which of Markdown's own characters in the text get a backslash. */
  escape: Escaping;
  /** The one level every heading (H1 to H4) takes, or null for each its own (H2 to H4). */
  heading: number | null;
}

const NOTE: RichMarkdownStyle = { escape: "all", heading: null };
const FEEDBACK: RichMarkdownStyle = { escape: "none", heading: 3 };

const plainText = (text: string) => text.replace(/\u00a0/g, " ");
const escapers: Record<Escaping, (text: string) => string> = {
  all: (text) => plainText(text).replace(/[\\`*_[\]~]/g, (c) => `\\${c}`),
  // Only a backslash that would escape what follows it; whether that keeps the text's meaning
  // is checked for the whole block (see `written`).
  needed: (text) => plainText(text).replace(/\\(?=[\\`*_[\]~]|$)/g, "\\\\"),
  none: plainText,
};
// A mark around nothing but blanks would stand as literal characters (or a rule), so it is left out.
const mark = (sign: string, inner: string) => (inner.trim() ? `${sign}${inner}${sign}` : inner);

// ---- What the editor rendered ----------------------------------------------------------------

interface Kept {
  /** The Markdown the element was rendered from. */
  source: string;
  /** What the element converted to when it was rendered. */
  converted: string;
}

interface RootSources {
  /** The kept blocks in their order in the source. */
  order: Element[];
  /** Per kept block, the text between it and the block before it. */
  before: Map<Element, string>;
  lead: string;
  trail: string;
}

const keptElements = new WeakMap<Element, Kept>();
const keptRoots = new WeakMap<Node, RootSources>();

/**
 * Remembers the source of each block the rich editor just rendered from `text` into `root` (one
 * element per block, one list item per item, before anything else is added).
 */
export function keepSources(root: HTMLElement, text: string): void {
  const { spans, lines } = parseBlockSpans(text, { document: true, images: true });
  const starts: number[] = [];
  let offset = 0;
  for (const line of lines) {
    starts.push(offset);
    offset += line.length + 1;
  }
  const normal = lines.join("\n");
  const startOf = (line: number) => starts[line] ?? normal.length;
  const endOf = (to: number) => startOf(to - 1) + (lines[to - 1]?.length ?? 0);
  const slice = (from: number, to: number) => normal.slice(startOf(from), endOf(to));
  const elements = Array.from(root.children);
  keptRoots.delete(root);
  if (spans.length === 0 || elements.length !== spans.length) return;
  const info: RootSources = { order: [], before: new Map(), lead: "", trail: "" };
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
    const gap = normal.slice(previousEnd, startOf(span.from));
    if (i === 0) info.lead = gap;
    else info.before.set(el, gap);
    info.order.push(el);
    previousEnd = endOf(span.to);
  });
  info.trail = normal.slice(previousEnd);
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
  return `${check}${children(li, style, keep).trim()}`;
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
    return `${ordered ? `${number}${marker}` : marker} ${itemContent(li, style, keep)}`;
  });
  return `\n\n${lines.join("\n")}\n\n`;
}

function nodeMarkdown(node: Node, style: RichMarkdownStyle, keep: boolean): string {
  if (node.nodeType === Node.TEXT_NODE) return escapers[style.escape](node.textContent ?? "");
  if (!(node instanceof HTMLElement)) return "";
  const inner = () => children(node, style, keep);
  switch (node.tagName) {
    case "BR":
      return "\n";
    case "B":
    case "STRONG":
      return mark("**", inner());
    case "I":
    case "EM":
      return mark(node.dataset.mdMark === "_" ? "_" : "*", inner());
    case "S":
    case "STRIKE":
    case "DEL":
      return mark("~~", inner());
    case "PRE":
      return `\n\n\`\`\`${node.dataset.mdInfo ?? ""}\n${node.textContent ?? ""}\n\`\`\`\n\n`;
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
      return `\n\n${inner().trim().split("\n").map((l) => `> ${l}`).join("\n")}\n\n`;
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

const tidy = (markdown: string) => markdown.replace(/\r\n?/g, "\n").replace(/\n{3,}/g, "\n\n").trim();

function markdownOf(root: Node, style: RichMarkdownStyle): string {
  return tidy(Array.from(root.childNodes).map((c) => nodeMarkdown(c, style, false)).join(""));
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
function written(nodes: Node[]): string {
  const write = (escape: Escaping) => tidy(nodes.map((n) => nodeMarkdown(n, { ...NOTE, escape }, true)).join(""));
  const safe = write("all");
  const light = write("needed");
  return light === safe || meaning(light) === meaning(safe) ? light : safe;
}

/** The Markdown of the rich note editor's node tree; what the user did not change stays as it was. */
export function richToMarkdown(root: Node): string {
  const sources = keptRoots.get(root);
  if (!sources) return written(Array.from(root.childNodes));
  type Piece = { text: string; kept: number | null };
  const pieces: Piece[] = [];
  let changed: Node[] = [];
  const flushChanged = () => {
    const text = written(changed);
    if (text !== "") pieces.push({ text, kept: null });
    changed = [];
  };
  for (const node of Array.from(root.childNodes)) {
    const own = node instanceof Element ? untouched(node, () => nodeMarkdown(node, NOTE, false)) : null;
    if (own === null) {
      changed.push(node);
      continue;
    }
    flushChanged();
    pieces.push({ text: own, kept: sources.order.indexOf(node as Element) });
  }
  flushChanged();
  let out = "";
  pieces.forEach((piece, i) => {
    const previous = pieces[i - 1];
    if (!previous) {
      if (piece.kept === 0) out += sources.lead;
    } else if (piece.kept !== null && previous.kept === piece.kept - 1) {
      out += sources.before.get(sources.order[piece.kept] as Element) ?? "\n\n";
    } else out += "\n\n";
    out += piece.text;
  });
  return out === "" ? "" : out + sources.trail;
}

/** The Markdown of the feedback details editor's content, its text as typed and non-breaking spaces made plain. */
export function editorMarkdown(root: HTMLElement): string {
  return markdownOf(root, FEEDBACK).replace(/\u00a0/g, " ");
}
