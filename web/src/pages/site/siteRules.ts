// The public website's rules: which download a browser gets, the release line under the download
// buttons, and what the analytics may record.

import { isRecord } from "../../lib/validators";

export type Platform = "windows" | "mac";
export type PlatformChoice = Platform | "mobile";

/** The download a browser is offered: Mac or Windows, and none on a phone or tablet. */
export function platformFromUserAgent(ua: string): PlatformChoice {
  if (/iPhone|iPad|iPod|Android|Mobile|Tablet|Silk|Kindle/i.test(ua)) return "mobile";
  return /Macintosh|Mac OS X/i.test(ua) ? "mac" : "windows";
}

export const REQUIREMENTS: Record<Platform, string> = {
  windows: "Windows 10 and 11, 64-bit",
  mac: "macOS 14.4 or later, Apple silicon and Intel",
};

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** A download size: whole KB (1 to 1023) under 1 MiB, MB with a decimal under 10 MiB, whole MB, then GB with a decimal. */
export function formatSize(bytes: number): string {
  if (bytes < MIB) return `${Math.min(1023, Math.max(1, Math.round(bytes / KIB)))} KB`;
  if (bytes < 10 * MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  if (bytes < GIB) return `${Math.round(bytes / MIB)} MB`;
  return `${(bytes / GIB).toFixed(1)} GB`;
}

export interface LatestRelease {
  version: string;
  pubDate: string | null;
  windows: { size: number | null };
  mac: { size: number | null };
}

const VERSION = /^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;

function size(value: unknown): number | null {
  if (!isRecord(value)) return null;
  const s = value.size;
  return typeof s === "number" && Number.isSafeInteger(s) && s > 0 ? s : null;
}

/** The latest release record, or null when its version is not a semantic version of at most 64 characters. */
export function parseRelease(value: unknown): LatestRelease | null {
  if (!isRecord(value) || typeof value.version !== "string") return null;
  if (value.version.length > 64 || !VERSION.test(value.version)) return null;
  const pubDate = typeof value.pubDate === "string" && value.pubDate.length <= 64 ? value.pubDate : null;
  return { version: value.version, pubDate, windows: { size: size(value.windows) }, mac: { size: size(value.mac) } };
}

/** "Version 1.4.0 · Windows 10 and 11, 64-bit · 88 MB", without the size when it is unknown. */
export function releaseLine(release: LatestRelease, platform: Platform): string {
  const parts = [`Version ${release.version}`, REQUIREMENTS[platform]];
  const bytes = release[platform].size;
  if (bytes !== null) parts.push(formatSize(bytes));
  return parts.join(" · ");
}

// ---- Analytics ----

const CAMPAIGN_KEYS = ["utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content"];
const CAMPAIGN_VALUE = /^[A-Za-z0-9.+_-]{1,100}$/;

/** The page address for analytics: origin and path, with only the well-formed campaign parameters. */
export function pageAddress(href: string): string {
  const url = new URL(href);
  const kept = new URLSearchParams();
  for (const key of CAMPAIGN_KEYS) {
    const value = url.searchParams.get(key);
    if (value !== null && CAMPAIGN_VALUE.test(value)) kept.set(key, value);
  }
  const query = kept.toString();
  return `${url.origin}${url.pathname}${query ? `?${query}` : ""}`;
}

const EVENT_TEXT = /^[a-z0-9_-]+$/;

/** Whether an event may be recorded: every value a non-negative whole number or a lower-case word. */
export function eventAllowed(params: Readonly<Record<string, unknown>>): boolean {
  return Object.values(params).every(
    (v) => (typeof v === "number" && Number.isSafeInteger(v) && v >= 0) || (typeof v === "string" && EVENT_TEXT.test(v)),
  );
}
