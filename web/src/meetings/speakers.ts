// Speaker keys, names and voice groups of a saved meeting.
//
// A key is "you", "them", "them:<session>:<voice>" or "them:p:<person>". Groups map a key to the key
// it is merged into; the server's similarity matrix compares persons, so only "them:p:" keys can be
// grouped automatically.

import { isLineText } from "../lib/api";
import { isRecord } from "../lib/validators";
import type { Similarity, Turn } from "./meetingModel";

export const MAX_NAME = 60;
export const MAX_NAMES = 50;
export const MAX_MERGES = 500;
export const MIN_PEOPLE = 2;
export const MAX_PEOPLE = 50;
export const SAME_PERSON_AT = 0.4;

const KEY = /^(you|them|them:[0-9]{1,10}:[0-9]{1,2}|them:p:[0-9]{1,2})$/;

export function isSpeakerKey(value: unknown): value is string {
  return typeof value === "string" && KEY.test(value);
}

/** Stored names: non-blank, trimmed, under valid keys. */
export function parseSpeakerNames(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isRecord(value)) return out;
  for (const [key, name] of Object.entries(value)) {
    if (isSpeakerKey(key) && typeof name === "string" && name.trim() !== "") out[key] = name.trim();
  }
  return out;
}

/** Stored groups: valid, different keys, never "you", and no entry whose target is merged elsewhere. */
export function parseSpeakerGroups(value: unknown): Record<string, string> {
  const candidates: Record<string, string> = {};
  if (!isRecord(value)) return candidates;
  for (const [key, target] of Object.entries(value)) {
    if (!isSpeakerKey(key) || !isSpeakerKey(target) || key === target || key === "you" || target === "you") continue;
    candidates[key] = target;
  }
  const out: Record<string, string> = {};
  for (const [key, target] of Object.entries(candidates)) {
    if (!Object.hasOwn(candidates, target)) out[key] = target;
  }
  return out;
}

/** Each key mapped to the end of its chain; cycles give nothing, "you" is never mapped. */
export function normaliseGroups(groups: Readonly<Record<string, string>>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const start of Object.keys(groups)) {
    if (start === "you") continue;
    const seen = new Set<string>([start]);
    let at = start;
    let cycle = false;
    while (at !== "you" && Object.hasOwn(groups, at)) {
      const next = groups[at]!;
      if (seen.has(next)) {
        cycle = true;
        break;
      }
      seen.add(next);
      at = next;
    }
    if (cycle || at === "you") continue;
    out[start] = at;
  }
  return out;
}

function personOf(key: string): number | null {
  const m = /^them:p:([0-9]{1,2})$/.exec(key);
  return m ? Number(m[1]) : null;
}

/** The mean score between the persons of two groups that the matrix lists; null when none compare. */
export function groupSimilarity(a: readonly string[], b: readonly string[], similarity: Similarity | null): number | null {
  if (!similarity) return null;
  const index = (key: string) => {
    const p = personOf(key);
    return p === null ? -1 : similarity.persons.indexOf(p);
  };
  const ia = a.map(index).filter((i) => i >= 0);
  const ib = b.map(index).filter((i) => i >= 0);
  if (ia.length === 0 || ib.length === 0) return null;
  let sum = 0;
  for (const i of ia) for (const j of ib) sum += similarity.scores[i]![j]!;
  return sum / (ia.length * ib.length);
}

/** Whether automatic grouping is possible: a matrix with at least two persons. */
export function canGroupVoices(similarity: Similarity | null): boolean {
  return similarity !== null && similarity.persons.length >= 2;
}

/**
 * The groups of the rows under the current merges, "you" left out: each group's keys with the
 * target first, in the order the rows come.
 */
export function currentGroups(rowKeys: readonly string[], merges: Readonly<Record<string, string>>): string[][] {
  const merged = normaliseGroups(merges);
  const groups = new Map<string, string[]>();
  for (const key of rowKeys) {
    if (key === "you") continue;
    const target = merged[key] ?? key;
    const group = groups.get(target) ?? [target];
    if (key !== target) group.push(key);
    groups.set(target, group);
  }
  return [...groups.values()];
}

export interface GroupingResult {
  groups: Record<string, string>;
  message: string;
}

export function peopleProblem(text: string): string | null {
  const n = Number(text.trim());
  if (text.trim() === "" || !Number.isInteger(n) || n < MIN_PEOPLE || n > MAX_PEOPLE) return `Enter a number from 2 to ${MAX_PEOPLE}.`;
  return null;
}

/** Groups the rows' voices by how they sound until `people` − 1 "them" speakers remain. */
export function groupVoices(rowKeys: readonly string[], merges: Readonly<Record<string, string>>, similarity: Similarity | null, people: number): GroupingResult {
  const groups = currentGroups(rowKeys, merges);
  const target = Math.max(1, people - 1);
  while (groups.length > target) {
    let best: { i: number; j: number; score: number } | null = null;
    for (let i = 0; i < groups.length; i++) {
      for (let j = i + 1; j < groups.length; j++) {
        const score = groupSimilarity(groups[i]!, groups[j]!, similarity);
        if (score !== null && (best === null || score > best.score)) best = { i, j, score };
      }
    }
    if (!best) break;
    groups[best.i]!.push(...groups[best.j]!);
    groups.splice(best.j, 1);
  }
  const out: Record<string, string> = {};
  for (const group of groups) for (const key of group.slice(1)) out[key] = group[0]!;
  const count = groups.length;
  const message =
    count > target
      ? `Olvarn grouped the voices it could compare into ${count} speakers. Put the rest with “Same person as”, then save.`
      : `Olvarn grouped the voices into ${count === 1 ? "1 speaker" : `${count} speakers`} by how they sound. Check them, then save.`;
  return { groups: out, message };
}

/** The best other group at a similarity of 0.4 or more for a row that is not merged, else null. */
export function suggestion(row: string, rowKeys: readonly string[], merges: Readonly<Record<string, string>>, similarity: Similarity | null): string | null {
  if (row === "you") return null;
  const groups = currentGroups(rowKeys, merges);
  const own = groups.find((g) => g[0] === row);
  if (!own) return null;
  let best: { key: string; score: number } | null = null;
  for (const g of groups) {
    if (g[0] === row) continue;
    const score = groupSimilarity(own, g, similarity);
    if (score !== null && score >= SAME_PERSON_AT && (best === null || score > best.score)) best = { key: g[0]!, score };
  }
  return best?.key ?? null;
}

const cut = (text: string) => (text.length > 200 ? `${text.slice(0, 199)}…` : text);

/** Up to four samples of the keys: the first three non-blank turns, plus the longest when not among them. */
export function speakerSamples(turns: readonly Turn[], keys: readonly string[], keyOf: (turn: Turn) => string): { startMs: number; text: string }[] {
  const wanted = new Set(keys);
  const own = turns.filter((t) => wanted.has(keyOf(t)) && t.text.trim() !== "");
  const first = own.slice(0, 3);
  let longest: Turn | null = null;
  for (const t of own) if (!longest || t.text.trim().length > longest.text.trim().length) longest = t;
  const picked = longest && !first.includes(longest) ? [...first, longest] : first;
  return picked.map((t) => ({ startMs: t.startMs, text: cut(t.text.trim()) }));
}

export function nameProblem(name: string): string | null {
  const t = name.trim();
  if (t === "") return null;
  if (t.length > MAX_NAME) return "Keep the name to 60 characters.";
  if (!isLineText(t)) return "Use letters, numbers and punctuation only.";
  return null;
}

export interface SpeakerChanges {
  names: Record<string, string>;
  groups: Record<string, string>;
}

export type SaveCheck = { ok: true; changes: SpeakerChanges } | { ok: false; fields: Record<string, string>; message: string | null };

/** The names of the rows that are not merged, checked, with the merges as groups. */
export function checkSpeakerSave(rowKeys: readonly string[], typed: Readonly<Record<string, string>>, merges: Readonly<Record<string, string>>): SaveCheck {
  const groups = normaliseGroups(merges);
  const names: Record<string, string> = {};
  const fields: Record<string, string> = {};
  for (const key of rowKeys) {
    if (Object.hasOwn(groups, key)) continue;
    const name = (typed[key] ?? "").trim();
    if (name === "") continue;
    const problem = nameProblem(name);
    if (problem) fields[key] = problem;
    else names[key] = name;
  }
  if (Object.keys(fields).length > 0) return { ok: false, fields, message: null };
  if (Object.keys(names).length > MAX_NAMES)
    return { ok: false, fields, message: "Name at most 50 speakers. Put voices together with “Same person as” first." };
  if (Object.keys(groups).length > MAX_MERGES) return { ok: false, fields, message: "Put at most 500 voices with another." };
  return { ok: true, changes: { names, groups } };
}

export function sameGroups(a: Readonly<Record<string, string>>, b: Readonly<Record<string, string>>): boolean {
  const ka = Object.keys(a);
  return ka.length === Object.keys(b).length && ka.every((k) => b[k] === a[k]);
}
