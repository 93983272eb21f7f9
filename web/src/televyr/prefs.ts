// Reading preferences of the teleprompter ("vyr.teleprompter") and the speed, time-left and
// size rules of the stage.

import { normaliseTeleprompter, readTeleprompter, TELEPROMPTER_SIZES, writeTeleprompter, type TeleprompterSettings } from "../lib/storage";

export type ReadingPrefs = TeleprompterSettings;
export const MIN_WPM = 20;
export const MAX_WPM = 240;
export const READING_LINE = 0.3;

export const readPrefs = readTeleprompter;

/** Stores all four fields, normalised, when the library may remember; returns the normalised prefs. */
export function writePrefs(prefs: Partial<ReadingPrefs>, remember = true): ReadingPrefs {
  return remember ? writeTeleprompter(prefs) : normaliseTeleprompter(prefs);
}

/** Merges a change into the stored preferences. */
export function mergePrefs(change: Partial<ReadingPrefs>, remember = true, base: ReadingPrefs = readPrefs()): ReadingPrefs {
  return writePrefs({ ...base, ...change }, remember);
}

/** Pixels per second that read `wpm` words per minute over a text of this height. */
export function scrollSpeed(wpm: number, words: number, height: number): number {
  if (!(words > 0) || !(height > 0)) return 0;
  return ((wpm / 60) * height) / words;
}

export function timeLeft(words: number, position: number, wpm: number): string {
  const remaining = words * (1 - Math.min(1, Math.max(0, position)));
  if (remaining < 1 || !(wpm > 0)) return "";
  const minutes = remaining / wpm;
  return minutes < 1 ? "Under a minute left" : `About ${Math.round(minutes)} min left`;
}

/** One step up or down the size list, from the first allowed size not below the current one. */
export function stepSize(size: number, direction: 1 | -1): number {
  let at = TELEPROMPTER_SIZES.findIndex((s) => s >= size);
  if (at < 0) at = TELEPROMPTER_SIZES.length - 1;
  const next = Math.min(TELEPROMPTER_SIZES.length - 1, Math.max(0, at + direction));
  return TELEPROMPTER_SIZES[next] as number;
}
