// Turns the feedback details editor's content into Markdown: bold, italic, strikethrough,
// level-3 headings, bulleted and numbered lists, quotes and code blocks.

function inlineOf(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent ?? "";
  if (!(node instanceof HTMLElement)) return "";
  const inner = Array.from(node.childNodes).map(inlineOf).join("");
  switch (node.tagName) {
    case "B":
    case "STRONG":
      return inner.trim() ? `**${inner}**` : inner;
    case "I":
    case "EM":
      return inner.trim() ? `*${inner}*` : inner;
    case "S":
    case "STRIKE":
    case "DEL":
      return inner.trim() ? `~~${inner}~~` : inner;
    case "CODE":
      return `\`${inner}\``;
    case "BR":
      return "\n";
    default:
      return inner;
  }
}

function blockOf(node: Node): string {
  if (!(node instanceof HTMLElement)) return inlineOf(node);
  switch (node.tagName) {
    case "H1":
    case "H2":
    case "H3":
    case "H4":
      return `### ${inlineOf(node).trim()}`;
    case "UL":
      return Array.from(node.children).map((li) => `- ${inlineOf(li).trim()}`).join("\n");
    case "OL":
      return Array.from(node.children).map((li, i) => `${i + 1}. ${inlineOf(li).trim()}`).join("\n");
    case "BLOCKQUOTE":
      return inlineOf(node).trim().split("\n").map((l) => `> ${l}`).join("\n");
    case "PRE":
      return `\`\`\`\n${node.textContent ?? ""}\n\`\`\``;
    case "DIV":
    case "P":
      return Array.from(node.childNodes).some((c) => c instanceof HTMLElement && /^(UL|OL|H[1-4]|BLOCKQUOTE|PRE|DIV|P)$/.test(c.tagName))
        ? Array.from(node.childNodes).map(blockOf).join("\n\n")
        : inlineOf(node);
    default:
      return inlineOf(node);
  }
}

/** The Markdown of an editor's content, with non-breaking spaces made plain and blank runs folded. */
export function editorMarkdown(root: HTMLElement): string {
  return Array.from(root.childNodes)
    .map(blockOf)
    .join("\n\n")
    .replace(/\u00a0/g, " ")
    .replace(/\r\n?/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
