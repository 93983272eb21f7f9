// Device-local preferences and short-lived hand-overs kept in the page's browser storage.
// Every key begins with "vyr."; nothing here ever goes to the server.
//
// Usage:
//   const theme = readTheme();                 // "light" when absent or unreadable
//   writeTeleprompter({ ...readTeleprompter(), wpm: 150 });
//   const intent = readCheckoutIntent();       // null once 30 minutes old
//
// Every read validates what it finds and falls back to the default instead of failing. When the
// storage object cannot be reached (no storage in this page, or touching it throws, as it does
// with storage disabled), reads give the defaults and writes are skipped without an error.
//
// Threading: the page's single thread; values written here are seen by the next read at once.

import { isCatalogueId, isRecord, isUuidV4, isValidVersion } from "./validators";

type Area = "local" | "session";

function storageArea(area: Area): Storage | null {
  try {
    const storage = area === "local" ? window.localStorage : window.sessionStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}

function readRaw(area: Area, key: string): string | null {
  try {
    return storageArea(area)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeRaw(area: Area, key: string, value: string): void {
  try {
    storageArea(area)?.setItem(key, value);
  } catch {
    // Full or refused storage: the preference lasts only as long as the page.
  }
}

function removeRaw(area: Area, key: string): void {
  try {
    storageArea(area)?.removeItem(key);
  } catch {
    // Nothing stored that could be removed.
  }
}

function readJson(area: Area, key: string): unknown {
  const raw = readRaw(area, key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

// ---- Theme ("vyr.theme") -------------------------------------------------------------------

export type ThemeChoice = "light" | "dark" | "system";

const THEME_KEY = "vyr.theme";
const THEMES: readonly ThemeChoice[] = ["light", "dark", "system"];

/** The stored theme choice; anything else reads as "light". */
export function readTheme(): ThemeChoice {
  const raw = readRaw("local", THEME_KEY);
  return THEMES.find((theme) => theme === raw) ?? "light";
}

/** Stores the theme choice. */
export function writeTheme(theme: ThemeChoice): void {
  writeRaw("local", THEME_KEY, theme);
}

// ---- Shortcut bindings ("vyr.shortcuts") -----------------------------------------------------

const SHORTCUTS_KEY = "vyr.shortcuts";

/** Raised on the window after every write of the stored bindings. */
export const SHORTCUTS_CHANGED_EVENT = "vyr:shortcuts-changed";

/**
 * The stored map from action id to binding, keeping only entries whose value is a string, or
 * null when nothing readable is stored. Whether each binding is usable is for the caller to judge.
 */
export function readStoredShortcuts(): Record<string, string> | null {
  const value = readJson("local", SHORTCUTS_KEY);
  if (!isRecord(value)) return null;
  const bindings: Record<string, string> = {};
  for (const [action, binding] of Object.entries(value)) {
    if (typeof binding === "string") bindings[action] = binding;
  }
  return bindings;
}

/** Stores the map from action id to binding and raises "vyr:shortcuts-changed" on the window. */
export function writeStoredShortcuts(bindings: Readonly<Record<string, string>>): void {
  writeRaw("local", SHORTCUTS_KEY, JSON.stringify(bindings));
  window.dispatchEvent(new Event(SHORTCUTS_CHANGED_EVENT));
}

// ---- Transcript window ("vyr.transcriptWindow") --------------------------------------------

/** Seconds of transcript the session window keeps in view. */
export type TranscriptWindowSeconds = 10 | 20 | 30 | 60 | 120 | 180;

const TRANSCRIPT_WINDOW_KEY = "vyr.transcriptWindow";
export const TRANSCRIPT_WINDOW_CHOICES: readonly TranscriptWindowSeconds[] = [10, 20, 30, 60, 120, 180];

/** The stored transcript window in seconds; 30 when absent or not one of the choices. */
export function readTranscriptWindow(): TranscriptWindowSeconds {
  const raw = readRaw("local", TRANSCRIPT_WINDOW_KEY);
  return TRANSCRIPT_WINDOW_CHOICES.find((seconds) => String(seconds) === raw) ?? 30;
}

/** Stores the transcript window in seconds. */
export function writeTranscriptWindow(seconds: TranscriptWindowSeconds): void {
  writeRaw("local", TRANSCRIPT_WINDOW_KEY, String(seconds));
}

// ---- Teleprompter ("vyr.teleprompter") -------------------------------------------------------

export interface TeleprompterSettings {
  /** Words per minute: a multiple of 10 from 20 to 240. */
  wpm: number;
  /** Text size in pixels, one of `TELEPROMPTER_SIZES`. */
  size: number;
  voiceFollow: boolean;
  split: boolean;
}

const TELEPROMPTER_KEY = "vyr.teleprompter";
export const TELEPROMPTER_SIZES: readonly number[] = [20, 24, 28, 32, 38, 44, 52, 60];
export const TELEPROMPTER_DEFAULTS: Readonly<TeleprompterSettings> = {
  wpm: 140,
  size: 32,
  voiceFollow: false,
  split: true,
};

function normaliseWpm(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return TELEPROMPTER_DEFAULTS.wpm;
  return Math.min(240, Math.max(20, Math.round(value / 10) * 10));
}

function normaliseSize(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return TELEPROMPTER_DEFAULTS.size;
  // The search starts from the default size and only a strictly closer size replaces it, so a
  // value halfway between the default and a neighbour keeps the default, and any other tie
  // keeps the smaller size.
  let best = TELEPROMPTER_DEFAULTS.size;
  for (const size of TELEPROMPTER_SIZES) {
    if (Math.abs(size - value) < Math.abs(best - value)) best = size;
  }
  return best;
}

/** Any value turned into valid settings, field by field; a non-object gives all defaults. */
export function normaliseTeleprompter(value: unknown): TeleprompterSettings {
  if (!isRecord(value)) return { ...TELEPROMPTER_DEFAULTS };
  return {
    wpm: normaliseWpm(value.wpm),
    size: normaliseSize(value.size),
    voiceFollow:
      typeof value.voiceFollow === "boolean" ? value.voiceFollow : TELEPROMPTER_DEFAULTS.voiceFollow,
    split: typeof value.split === "boolean" ? value.split : TELEPROMPTER_DEFAULTS.split,
  };
}

/** The stored teleprompter settings, normalised. */
export function readTeleprompter(): TeleprompterSettings {
  return normaliseTeleprompter(readJson("local", TELEPROMPTER_KEY));
}

/** Stores all four fields, normalised; returns what was stored. */
export function writeTeleprompter(settings: Partial<TeleprompterSettings>): TeleprompterSettings {
  const normalised = normaliseTeleprompter(settings);
  writeRaw("local", TELEPROMPTER_KEY, JSON.stringify(normalised));
  return normalised;
}

// ---- Last version seen ("vyr.lastVersion") -------------------------------------------------

const LAST_VERSION_KEY = "vyr.lastVersion";

/** The version stored at the last start, or null when absent or not a valid version string. */
export function readLastVersion(): string | null {
  const raw = readRaw("local", LAST_VERSION_KEY);
  return isValidVersion(raw) ? raw : null;
}

/** Stores the version of this start. */
export function writeLastVersion(version: string): void {
  writeRaw("local", LAST_VERSION_KEY, version);
}

// ---- The first session's word on taken keys ("vyr.takenKeysNamed") ------------------------

const TAKEN_KEYS_NAMED_KEY = "vyr.takenKeysNamed";

/** Whether an overlay session has already named the keys other programs lose while it runs. */
export function readTakenKeysNamed(): boolean {
  return readRaw("local", TAKEN_KEYS_NAMED_KEY) === "1";
}

/** Records that a session has named them. */
export function writeTakenKeysNamed(): void {
  writeRaw("local", TAKEN_KEYS_NAMED_KEY, "1");
}

// ---- Note editor mode ("vyr.noteMode.<surface>") -------------------------------------------

export type NoteMode = "rich" | "source";

/** The editor mode stored for a surface; otherwise "rich" on "overlay" and "source" elsewhere. */
export function readNoteMode(surface: string): NoteMode {
  const raw = readRaw("local", `vyr.noteMode.${surface}`);
  if (raw === "rich" || raw === "source") return raw;
  return surface === "overlay" ? "rich" : "source";
}

/** Stores the editor mode of a surface. */
export function writeNoteMode(surface: string, mode: NoteMode): void {
  writeRaw("local", `vyr.noteMode.${surface}`, mode);
}

// ---- The chat message being written ("vyr.chatDraft", session storage) ---------------------

const CHAT_DRAFT_KEY = "vyr.chatDraft";
/** Longer drafts are not kept (a message is far shorter). */
export const CHAT_DRAFT_LIMIT = 100_000;

/**
 * The message the user was writing in this overlay session when its page went away (a reload,
 * the web process gone); "" for another session's draft or none.
 */
export function readChatDraft(sessionId: string): string {
  const value = readJson("session", CHAT_DRAFT_KEY);
  if (!isRecord(value) || value.sessionId !== sessionId || typeof value.text !== "string") return "";
  return value.text.length <= CHAT_DRAFT_LIMIT ? value.text : "";
}

/** Keeps the message being written in this session; an empty one removes the draft. */
export function writeChatDraft(sessionId: string, text: string): void {
  if (text === "" || text.length > CHAT_DRAFT_LIMIT) removeRaw("session", CHAT_DRAFT_KEY);
  else writeRaw("session", CHAT_DRAFT_KEY, JSON.stringify({ sessionId, text }));
}

// ---- The overlay session's chat ("vyr.sessionChat", session storage) -----------------------

const SESSION_CHAT_KEY = "vyr.sessionChat";

/** What was kept of this session's chat (unchecked; `overlay/chatKeep` reads it), or null. */
export function readSessionChat(sessionId: string): unknown {
  const value = readJson("session", SESSION_CHAT_KEY);
  if (!isRecord(value) || value.sessionId !== sessionId) return null;
  return value.chat ?? null;
}

/** Keeps the chat of this session in place of any other's. */
export function writeSessionChat(sessionId: string, chat: unknown): void {
  writeRaw("session", SESSION_CHAT_KEY, JSON.stringify({ sessionId, chat }));
}

// ---- Saving meetings ("vyr.saveMeetings.{userId}") -----------------------------------------

/** Whether the user saves sessions to Meetings; anything but "off" means yes. */
export function readSaveMeetings(userId: string): boolean {
  return readRaw("local", `vyr.saveMeetings.${userId}`) !== "off";
}

/** Stores the user's choice to save sessions to Meetings. */
export function writeSaveMeetings(userId: string, save: boolean): void {
  writeRaw("local", `vyr.saveMeetings.${userId}`, save ? "on" : "off");
}

// ---- Completed tours ("vyr.tours.{userId}") ------------------------------------------------

export type TourId = "dashboard" | "session" | "custom-agent" | "televyr";

/** Every tour, in the order they are stored. */
export const TOUR_IDS: readonly TourId[] = ["dashboard", "session", "custom-agent", "televyr"];

function toursKey(userId: string | null): string {
  return `vyr.tours.${userId ?? "guest"}`;
}

function knownTours(ids: readonly unknown[]): TourId[] {
  return TOUR_IDS.filter((tour) => ids.includes(tour));
}

/** The tours the user (or the guest, for null) has completed, in stored order; unknown ids dropped. */
export function readCompletedTours(userId: string | null): TourId[] {
  const value = readJson("local", toursKey(userId));
  return Array.isArray(value) ? knownTours(value) : [];
}

/** Stores the completed tours, keeping only known ids, once each, in stored order. */
export function writeCompletedTours(userId: string | null, tours: readonly TourId[]): void {
  writeRaw("local", toursKey(userId), JSON.stringify(knownTours(tours)));
}

// ---- Last chosen agent ("vyr.lastAgent.{userId}") ------------------------------------------

/** The agent id the built-in agent is stored as. */
export const BUILT_IN_AGENT_ID = "vyr";

/** The last agent the user started with: "vyr" or a lower-case UUID version 4; else null. */
export function readLastAgent(userId: string): string | null {
  const raw = readRaw("local", `vyr.lastAgent.${userId}`);
  return raw === BUILT_IN_AGENT_ID || isUuidV4(raw) ? raw : null;
}

/** Stores the agent the user started with ("vyr" for the built-in agent). */
export function writeLastAgent(userId: string, agentId: string): void {
  writeRaw("local", `vyr.lastAgent.${userId}`, agentId);
}

// ---- Start surface ("vyr.startIn") ---------------------------------------------------------

const START_IN_KEY = "vyr.startIn";

/** "televyr" when the user chose to use the teleprompter without an account, else null. */
export function readStartIn(): "televyr" | null {
  return readRaw("local", START_IN_KEY) === "televyr" ? "televyr" : null;
}

/** Remembers that the user chose the teleprompter without an account. */
export function writeStartIn(): void {
  writeRaw("local", START_IN_KEY, "televyr");
}

/** Forgets the teleprompter start choice (a session now exists). */
export function clearStartIn(): void {
  removeRaw("local", START_IN_KEY);
}

// ---- An account signed in on this computer ("vyr.signedInHere") ---------------------------

const SIGNED_IN_HERE_KEY = "vyr.signedInHere";

/** Whether an account has been signed in on this computer before ("yes"; anything else: no). */
export function readSignedInHere(): boolean {
  return readRaw("local", SIGNED_IN_HERE_KEY) === "yes";
}

/** Remembers that an account has been signed in here; the welcome page then greets a return. */
export function writeSignedInHere(): void {
  if (!readSignedInHere()) writeRaw("local", SIGNED_IN_HERE_KEY, "yes");
}

// ---- Pending checkout ("vyr.checkoutIntent", session storage) ------------------------------

/** What a checkout buys: a plan for an interval, or an hour pack. */
export type PurchaseRequest =
  | { kind: "plan"; planId: string; interval: "month" | "year" }
  | { kind: "pack"; packId: string };

/** A purchase request rebuilt from any value, or null when it is not exactly one. */
export function parsePurchaseRequest(value: unknown): PurchaseRequest | null {
  if (!isRecord(value)) return null;
  if (value.kind === "plan") {
    const { planId, interval } = value;
    if (!isCatalogueId(planId) || (interval !== "month" && interval !== "year")) return null;
    return { kind: "plan", planId, interval };
  }
  if (value.kind === "pack") {
    return isCatalogueId(value.packId) ? { kind: "pack", packId: value.packId } : null;
  }
  return null;
}

const CHECKOUT_INTENT_KEY = "vyr.checkoutIntent";
/** How long a pending checkout stays valid after it was stored, in milliseconds. */
export const CHECKOUT_INTENT_VALID_MS = 1_800_000;
/** How far a stored time may lie ahead of the clock (clock changes), in milliseconds. */
export const STORED_TIME_FUTURE_TOLERANCE_MS = 60_000;

function storedTimeValid(at: unknown, now: number, validMs: number): boolean {
  if (typeof at !== "number" || !Number.isFinite(at)) return false;
  return at - now <= STORED_TIME_FUTURE_TOLERANCE_MS && now - at <= validMs;
}

/** The purchase request stored when checkout needed a sign-in, or null when none is valid. */
export function readCheckoutIntent(now: number = Date.now()): PurchaseRequest | null {
  const value = readJson("session", CHECKOUT_INTENT_KEY);
  if (!isRecord(value) || !storedTimeValid(value.at, now, CHECKOUT_INTENT_VALID_MS)) return null;
  return parsePurchaseRequest(value.intent);
}

/** Stores a purchase request with the time it was stored; an invalid request is not stored. */
export function writeCheckoutIntent(intent: PurchaseRequest, now: number = Date.now()): void {
  const request = parsePurchaseRequest(intent);
  if (!request) return;
  writeRaw("session", CHECKOUT_INTENT_KEY, JSON.stringify({ intent: request, at: now }));
}

/** Drops the pending checkout. */
export function clearCheckoutIntent(): void {
  removeRaw("session", CHECKOUT_INTENT_KEY);
}

// ---- Pending voucher ("vyr.voucher", session storage) --------------------------------------

const VOUCHER_KEY = "vyr.voucher";
/** How long a voucher code stays pending after it was stored, in milliseconds. */
export const VOUCHER_VALID_MS = 86_400_000;

const VOUCHER_CODE = /^[A-Za-z0-9]{3,64}$/;

/** A voucher code from user or address input: trimmed and upper-cased, or null if not 3 to 64 letters or digits. */
export function normaliseVoucherCode(text: unknown): string | null {
  if (typeof text !== "string") return null;
  const code = text.trim();
  return VOUCHER_CODE.test(code) ? code.toUpperCase() : null;
}

/** The pending voucher code, upper-cased, or null when none is valid. */
export function readVoucher(now: number = Date.now()): string | null {
  const value = readJson("session", VOUCHER_KEY);
  if (!isRecord(value) || !storedTimeValid(value.at, now, VOUCHER_VALID_MS)) return null;
  return normaliseVoucherCode(value.code);
}

/** Stores a voucher code as pending; returns the stored code, or null when it is not a voucher code. */
export function writeVoucher(code: string, now: number = Date.now()): string | null {
  const normalised = normaliseVoucherCode(code);
  if (normalised !== null) writeRaw("session", VOUCHER_KEY, JSON.stringify({ code: normalised, at: now }));
  return normalised;
}

/** Drops the pending voucher. */
export function clearVoucher(): void {
  removeRaw("session", VOUCHER_KEY);
}

// ---- Website analytics consent ("olvarn-analytics-consent") -------------------------------
// The one key outside "vyr.": it belongs to the public website, never the desktop shell.

export type AnalyticsConsent = "granted" | "denied";
export const ANALYTICS_CONSENT_KEY = "olvarn-analytics-consent";

export function readAnalyticsConsent(): AnalyticsConsent | null {
  const value = readRaw("local", ANALYTICS_CONSENT_KEY);
  return value === "granted" || value === "denied" ? value : null;
}

export function writeAnalyticsConsent(consent: AnalyticsConsent): void {
  writeRaw("local", ANALYTICS_CONSENT_KEY, consent);
}
