// The Markdown of the rich note editor's content: the reverse of MarkdownView's document mode.

import { imageMarkdown, isNoteImageSource } from "./markdown";

const escapeText = (text: string) => text.replace(/\u00a0/g, " ").replace(/[\\`*_[\]]/g, (c) => `\\${c}`);

function children(node: Node): string {
  return Array.from(node.childNodes).map(nodeMarkdown).join("");
}

function listMarkdown(list: HTMLElement, ordered: boolean): string {
  const items = Array.from(list.children).filter((c) => c.tagName === "LI");
  const lines = items.map((li, i) => {
    const box = li.querySelector(":scope > input[type=checkbox]") as HTMLInputElement | null;
    const check = box ? (box.checked ? "[x] " : "[ ] ") : "";
    return `${ordered ? `${i + 1}.` : "-"} ${check}${children(li).trim()}`;
  });
  return `\n\n${lines.join("\n")}\n\n`;
}

function nodeMarkdown(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return escapeText(node.textContent ?? "");
  if (!(node instanceof HTMLElement)) return "";
  switch (node.tagName) {
    case "BR":
      return "\n";
    case "B":
    case "STRONG":
      return `**${children(node)}**`;
    case "I":
    case "EM":
      return `*${children(node)}*`;
    case "S":
    case "STRIKE":
    case "DEL":
      return `~~${children(node)}~~`;
    case "PRE":
      return `\n\n\`\`\`\n${node.textContent ?? ""}\n\`\`\`\n\n`;
    case "CODE":
      return `\`${node.textContent ?? ""}\``;
    case "H2":
    case "H3":
    case "H4":
      return `\n\n${"#".repeat(Number(node.tagName[1]) - 1)} ${children(node)}\n\n`;
    case "UL":
      return listMarkdown(node, false);
    case "OL":
      return listMarkdown(node, true);
    case "BLOCKQUOTE":
      return `\n\n${children(node).trim().split("\n").map((l) => `> ${l}`).join("\n")}\n\n`;
    case "P":
    case "DIV":
      return `\n\n${children(node)}\n\n`;
    case "SPAN":
      if (node.classList.contains("md-link")) return `[${children(node)}](${node.title})`;
      if (node.classList.contains("md-image-grip")) return "";
      return children(node);
    case "FIGURE": {
      const src = node.dataset.src ?? "";
      if (!isNoteImageSource(src)) return children(node);
      const width = Number(node.querySelector("img")?.getAttribute("width"));
      return `\n\n${imageMarkdown(node.dataset.alt, src, width > 0 ? width : null)}\n\n`;
    }
    case "IMG":
    case "INPUT":
      return "";
    default:
      return children(node);
  }
}

/** The Markdown of a rich-editor node tree. */
export function richToMarkdown(root: Node): string {
  return Array.from(root.childNodes)
    .map(nodeMarkdown)
    .join("")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
