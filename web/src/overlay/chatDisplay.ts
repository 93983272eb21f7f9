// How the chat thread and composer word things: the trailing sources line of a cited answer, the
// knowledge notices, the error line of an exchange, the composer's placeholder and its notes.
// Pure functions, so the panel's texts can be checked as tables.

import { NO_ANSWER_WRITTEN, plainAnswerText, type Citation, type KnowledgeStatus } from "./vyrs";
import { composeQuestion } from "./chatMessages";
import { MAX_MESSAGE, type Exchange, type ExchangeStatus } from "./chatModel";

/** The citation labels: the source name, " › " and the heading, ", p. " and the page. */
function citationLabel(c: Citation): string {
  let label = c.source.name;
  if (c.heading !== "") label += ` › ${c.heading}`;
  if (c.page !== null) label += `, p. ${c.page}`;
  return label;
}

/** "\n\nSource: a; b" for an answer's citations, or "" without any. */
export function sourcesLine(citations: readonly Citation[] | undefined): string {
  if (!citations || citations.length === 0) return "";
  const labels = [...new Set(citations.map(citationLabel))];
  return `\n\nSource: ${labels.join("; ")}`;
}

/** The answer as shown: without a trailing sources line that names exactly its citations. */
export function displayedAnswer(answer: string, citations: readonly Citation[] | undefined): string {
  const line = sourcesLine(citations);
  return line !== "" && answer.endsWith(line) ? answer.slice(0, -line.length) : answer;
}

export function knowledgeNotice(status: KnowledgeStatus | undefined): string | null {
  switch (status) {
    case "no-match":
      return "No supporting knowledge found for this answer.";
    case "not-ready":
      return "Knowledge is still processing. This answer may use the conversation only.";
    case "unavailable":
      return "Knowledge is unavailable. This answer may use the conversation only.";
    case "degraded":
      return "Knowledge search is limited for this answer.";
    default:
      return null;
  }
}

export const ANSWERS_USED_UP = "answers-used-up";

/** The error line of an exchange; a used-up answer allowance shows the account's usage text. */
export function exchangeErrorText(e: Pick<Exchange, "error" | "errorReason">, answersUsageText: string | null): string {
  if (e.errorReason === ANSWERS_USED_UP && answersUsageText !== null) return answersUsageText;
  return e.error ?? "";
}

/** Whether an exchange in error offers Retry: typed questions, unless the allowance is used up. */
export function offersRetry(e: Pick<Exchange, "vyrId" | "status" | "errorReason">): boolean {
  return e.vyrId === undefined && e.status === "error" && e.errorReason !== ANSWERS_USED_UP;
}

export function composerPlaceholder(focused: boolean, screenshots: number, quotes: number, focusBinding: string): string {
  // An unfocused window invites the question and says the key that brings the cursor here.
  if (!focused) return focusBinding === "" ? "Ask anything…" : `Press ${focusBinding} and ask anything…`;
  if (screenshots > 0) return "Ask about the screenshot, or send as is…";
  if (quotes > 0) return "Ask about the quote, or send as is…";
  return "Ask anything…";
}

export interface ComposerState {
  text: string;
  quotes: Exchange["quotes"];
  screenshots: number;
  files: NonNullable<Exchange["files"]>;
  readingFiles: boolean;
}

/** The composed length of the message, as the engine counts it. */
export function composedLength(c: ComposerState): number {
  return composeQuestion({ question: c.text, quotes: c.quotes, screenshots: c.screenshots, files: c.files }).length;
}

/** The over-limit note, or null while the message fits. */
export function overLimitNote(c: ComposerState): string | null {
  if (composedLength(c) <= MAX_MESSAGE) return null;
  if (c.files.length > 0) return "Shorten your message or remove a file to send (8,000 characters total).";
  return c.quotes.length > 0 ? "Shorten the quotes to send." : "Shorten your message to send (8,000 characters total).";
}

export function canSend(c: ComposerState): boolean {
  const something = c.text.trim() !== "" || c.quotes.length > 0 || c.screenshots > 0 || c.files.length > 0;
  return something && !c.readingFiles && composedLength(c) <= MAX_MESSAGE;
}

/** What the thread has told a screen reader of: each exchange's status when it was last looked at. */
export type ThreadSeen = ReadonlyMap<string, ExchangeStatus>;

/**
 * What the thread announces since it last looked, once each: a card that arrived ("Question from
 * the call: …") and an answer that finished ("Answer: …", read as plain text), never the words of
 * one under way. Without an earlier look (the thread just drawn, another conversation) nothing is
 * news; the exchanges already there are only noted.
 */
export function threadNews(seen: ThreadSeen | null, exchanges: readonly Exchange[]): { seen: ThreadSeen; news: string | null } {
  const now = new Map(exchanges.map((e) => [e.id, e.status] as const));
  if (seen === null) return { seen: now, news: null };
  const news: string[] = [];
  for (const e of exchanges) {
    const before = seen.get(e.id);
    if (before === undefined && e.vyrId !== undefined) news.push(`Question from the call: ${e.quotes[0]?.text ?? ""}`);
    if (e.status === "done" && before !== "done" && (before !== undefined || e.vyrId === undefined)) {
      const answer = plainAnswerText(displayedAnswer(e.answer, e.citations));
      news.push(`Answer: ${answer === "" ? NO_ANSWER_WRITTEN : answer}`);
    }
  }
  return { seen: now, news: news.length > 0 ? news.join(" ") : null };
}
