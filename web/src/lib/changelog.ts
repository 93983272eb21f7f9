// The release history from the program's changelog, which the build bundles with the page.

export interface ReleaseEntry {
  version: string;
  date: string;
  notes: string;
}

const HEADING = /^\[(\d+)\.(\d+)\.(\d+)\] - (\d{4}-\d{2}-\d{2})\n/;
const OLDEST: [number, number, number] = [1, 2, 1];

function compare(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < 3; i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/** The releases of a changelog, newest first; "Unreleased", old and empty sections are left out. */
export function parseChangelog(markdown: string): ReleaseEntry[] {
  const text = markdown.replace(/\r\n/g, "\n");
  const parts = text.split(/^(?=## )/m).filter((part) => part.startsWith("## "));
  const entries: { entry: ReleaseEntry; key: number[] }[] = [];
  for (const part of parts) {
    const body = part.slice(3);
    const match = HEADING.exec(body);
    if (!match) continue;
    const key = [Number(match[1]), Number(match[2]), Number(match[3])];
    if (compare(key, OLDEST) < 0) continue;
    const notes = body.slice(match[0].length).trim();
    if (notes === "") continue;
    entries.push({ entry: { version: key.join("."), date: match[4] as string, notes }, key });
  }
  entries.sort((a, b) => compare(b.key, a.key));
  return entries.map((e) => e.entry);
}

/**
 * A release's notes with their headings raised by the same step, so that the highest of them is
 * "##" and draws one level under the release's own heading (a page goes down its heading levels
 * one at a time). Lines inside a code fence are left as they are.
 */
export function notesUnderRelease(notes: string): string {
  const lines = notes.split("\n");
  let fenced = false;
  const headings: number[] = [];
  lines.forEach((line, i) => {
    if (/^\s*(```|~~~)/.test(line)) fenced = !fenced;
    else if (!fenced && /^#{1,6} /.test(line)) headings.push(i);
  });
  if (headings.length === 0) return notes;
  const level = (i: number) => lines[i]!.indexOf(" ");
  const step = Math.min(...headings.map(level)) - 2;
  for (const i of headings) lines[i] = "#".repeat(Math.max(1, level(i) - step)) + lines[i]!.slice(level(i));
  return lines.join("\n");
}

/** A release date "2026-11-23" as the reader's locale writes it, read as a UTC date. */
export function formatReleaseDate(date: string, locale?: string): string {
  return new Date(`${date}T00:00:00Z`).toLocaleDateString(locale, { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
}
