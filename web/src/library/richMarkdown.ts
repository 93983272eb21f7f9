// The Markdown of a rich editor's content: the note editor's (the reverse of MarkdownView's
// document mode) and the feedback details editor's, which keeps its text as typed and has one
// heading level.

import { imageMarkdown, isNoteImageSource } from "./markdown";

interface RichMarkdownStyle {
  /** Whether Markdown's own characters in the text are escaped. */
  escape: boolean;
  /** The one level every heading (H1 to H4) takes, or null for each its own (H2 to H4). */
  heading: number | null;
}

const NOTE: RichMarkdownStyle = { escape: true, heading: null };
const FEEDBACK: RichMarkdownStyle = { escape: false, heading: 3 };

const plainText = (text: string) => text.replace(/\u00a0/g, " ");
const escapeText = (text: string) => plainText(text).replace(/[\\`*_[\]]/g, (c) => `\\${c}`);
// A mark around nothing but blanks would stand as literal characters (or a rule), so it is left out.
const mark = (sign: string, inner: string) => (inner.trim() ? `${sign}${inner}${sign}` : inner);

function children(node: Node, style: RichMarkdownStyle): string {
  return Array.from(node.childNodes).map((c) => nodeMarkdown(c, style)).join("");
}

function listMarkdown(list: HTMLElement, ordered: boolean, style: RichMarkdownStyle): string {
  const items = Array.from(list.children).filter((c) => c.tagName === "LI");
  const lines = items.map((li, i) => {
    const box = li.querySelector(":scope > input[type=checkbox]") as HTMLInputElement | null;
    const check = box ? (box.checked ? "[x] " : "[ ] ") : "";
    return `${ordered ? `${i + 1}.` : "-"} ${check}${children(li, style).trim()}`;
  });
  return `\n\n${lines.join("\n")}\n\n`;
}

function nodeMarkdown(node: Node, style: RichMarkdownStyle): string {
  if (node.nodeType === Node.TEXT_NODE) return (style.escape ? escapeText : plainText)(node.textContent ?? "");
  if (!(node instanceof HTMLElement)) return "";
  switch (node.tagName) {
    case "BR":
      return "\n";
    case "B":
    case "STRONG":
      return mark("**", children(node, style));
    case "I":
    case "EM":
      return mark("*", children(node, style));
    case "S":
    case "STRIKE":
    case "DEL":
      return mark("~~", children(node, style));
    case "PRE":
      return `\n\n\`\`\`\n${node.textContent ?? ""}\n\`\`\`\n\n`;
    case "CODE":
      return `\`${node.textContent ?? ""}\``;
    case "H1":
    case "H2":
    case "H3":
    case "H4":
      if (node.tagName === "H1" && style.heading === null) return children(node, style);
      return `\n\n${"#".repeat(style.heading ?? Number(node.tagName[1]) - 1)} ${children(node, style).trim()}\n\n`;
    case "UL":
      return listMarkdown(node, false, style);
    case "OL":
      return listMarkdown(node, true, style);
    case "BLOCKQUOTE":
      return `\n\n${children(node, style).trim().split("\n").map((l) => `> ${l}`).join("\n")}\n\n`;
    case "P":
    case "DIV":
      return `\n\n${children(node, style)}\n\n`;
    case "SPAN":
      if (node.classList.contains("md-link")) return `[${children(node, style)}](${node.title})`;
      if (node.classList.contains("md-image-grip")) return "";
      return children(node, style);
    case "FIGURE": {
      const src = node.dataset.src ?? "";
      if (!isNoteImageSource(src)) return children(node, style);
      const width = Number(node.querySelector("img")?.getAttribute("width"));
      return `\n\n${imageMarkdown(node.dataset.alt, src, width > 0 ? width : null)}\n\n`;
    }
    case "IMG":
    case "INPUT":
      return "";
    default:
      return children(node, style);
  }
}

function markdownOf(root: Node, style: RichMarkdownStyle): string {
  return Array.from(root.childNodes)
    .map((c) => nodeMarkdown(c, style))
    .join("")
    .replace(/\r\n?/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

/** The Markdown of the rich note editor's node tree. */
export function richToMarkdown(root: Node): string {
  return markdownOf(root, NOTE);
}

/** The Markdown of the feedback details editor's content, its text as typed and non-breaking spaces made plain. */
export function editorMarkdown(root: HTMLElement): string {
  return markdownOf(root, FEEDBACK).replace(/\u00a0/g, " ");
}
