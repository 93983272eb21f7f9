// The answers TeleVyr can read: the list made from the chat's active conversation, their labels,
// and the short summary (lead sentence and main points) offered beside a long answer.

import type { Exchange } from "../overlay/chatModel";
import { countWords } from "../library/names";
import { sourceChips } from "../overlay/citationSource";

export interface AnswerItem {
  id: string;
  label: string;
  text: string;
  streaming: boolean;
}

const LABEL_LIMIT = 60;

/** A label cut to 60 characters: back to a late space, trailing punctuation removed, then "…". */
export function cutLabel(text: string): string {
  if (text.length <= LABEL_LIMIT) return text;
  let cut = text.slice(0, LABEL_LIMIT - 1);
  const space = cut.lastIndexOf(" ");
  if (space >= LABEL_LIMIT * 0.6) cut = cut.slice(0, space);
  return `${cut.replace(/[\s\p{P}]+$/u, "")}…`;
}

export function answerLabel(exchange: Exchange): string {
  const question = exchange.question.replace(/\s+/g, " ").trim();
  if (question === "Go into more detail on that.") return "Follow up";
  if (question !== "") return cutLabel(question);
  const quote = exchange.quotes.find((q) => q.text.trim() !== "");
  if (quote) return cutLabel(`“${quote.text.replace(/\s+/g, " ").trim()}”`);
  return exchange.transcript ? "Transcript" : "Answer";
}

/** The answer with its sources named as the chat's source chips name them ("Policy · page 2"). */
function answerText(exchange: Exchange): string {
  const labels = [...new Set(sourceChips(exchange.citations).map((chip) => chip.label))];
  return labels.length > 0 ? `${exchange.answer}\n\nSource: ${labels.join(", ")}` : exchange.answer;
}

/** Newest first: every exchange that is streaming or has answer text. */
export function answerList(exchanges: readonly Exchange[]): AnswerItem[] {
  return exchanges
    .filter((e) => e.status === "streaming" || e.answer.trim() !== "")
    .map((e) => ({ id: e.id, label: answerLabel(e), text: answerText(e), streaming: e.status === "streaming" }))
    .reverse();
}

// ---- Summary --------------------------------------------------------------------------------

export interface AnswerSummary {
  lead: string;
  points: string[];
}

function stripMarkdown(text: string): string {
  return text
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\*\*|__|`/g, "")
    .replace(/(^|[^\p{L}\p{N}])[*_]([^*_]+)[*_](?![\p{L}\p{N}])/gu, "$1$2")
    .replace(/\s+/g, " ")
    .trim();
}

function sentences(text: string): string[] {
  return text
    .split(/(?<=[.!?])\s+(?=[\p{Lu}\p{N}"“'‘(])/u)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

function headline(text: string): string {
  const bold = /^\s*\*\*([^*]+)\*\*/.exec(text);
  let head = bold ? (bold[1] as string) : stripMarkdown(text).split(/:| [-–—] |[—–]|;|\.(?=\s|$)/)[0] ?? "";
  head = stripMarkdown(head).replace(/^[\s\p{P}]+|[\s\p{P}]+$/gu, "");
  const words = head.split(" ").filter(Boolean);
  if (words.length <= 12) return head;
  return `${words.slice(0, 12).join(" ").replace(/[\s\p{P}]+$/u, "")}…`;
}

/** The lead and main points of an answer of at least 60 words, or null. */
export function answerSummary(answer: string): AnswerSummary | null {
  try {
    if (countWords(answer) < 60) return null;
    const lines = answer.replace(/\r\n?/g, "\n").split("\n");
    while (lines.length > 0 && (lines[lines.length - 1] as string).trim() === "") lines.pop();
    if (lines.length > 0 && /^source:/i.test((lines[lines.length - 1] as string).trim())) lines.pop();
    const paragraphs: string[] = [];
    const items: string[] = [];
    let paragraph: string[] = [];
    let item: string[] | null = null;
    let fence = false;
    const endParagraph = () => {
      if (paragraph.length) paragraphs.push(paragraph.join(" "));
      paragraph = [];
    };
    const endItem = () => {
      if (item) items.push(item.join(" "));
      item = null;
    };
    for (const line of lines) {
      if (/^\s*(```|~~~)/.test(line)) {
        fence = !fence;
        continue;
      }
      if (fence) continue;
      if (line.trim() === "" || /^\s*(#{1,6}\s|>|\|)/.test(line) || /^\s*([-*_])\s*(\1\s*){2,}$/.test(line)) {
        endItem();
        endParagraph();
        continue;
      }
      const list = /^\s*(?:[-*+]|\d{1,3}[.)])\s+(.*)$/.exec(line);
      if (list) {
        endItem();
        endParagraph();
        item = [list[1] as string];
      } else if (item && /^\s+/.test(line)) (item as string[]).push(line.trim());
      else {
        endItem();
        paragraph.push(line.trim());
      }
    }
    endItem();
    endParagraph();
    const first = paragraphs[0] ? sentences(stripMarkdown(paragraphs[0])) : [];
    const lead = first[0] ?? "";
    let points: string[];
    if (items.length > 0) points = items.map(headline);
    else {
      const rest = [...first.slice(1), ...paragraphs.slice(1).flatMap((p) => sentences(stripMarkdown(p)))];
      points = rest.map(headline).slice(0, 5);
    }
    points = points.filter((p) => p !== "");
    return lead !== "" || points.length > 0 ? { lead, points } : null;
  } catch {
    return null;
  }
}
