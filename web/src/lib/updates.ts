// The updater's status as the page holds it, what the page remembers about updates in this run,
// and the toast, card and settings texts derived from them.

import { isValidVersion } from "./validators";
import { isRecord } from "./validators";

export type UpdateState =
  | "disabled" | "idle" | "checking" | "upToDate" | "available" | "downloading" | "downloaded" | "installing" | "error";

const STATES: readonly UpdateState[] = ["disabled", "idle", "checking", "upToDate", "available", "downloading", "downloaded", "installing", "error"];

export interface AvailableUpdate {
  version: string;
  notes: string | null;
  date: number | null;
}

export interface UpdateStatus {
  revision: number;
  state: UpdateState;
  currentVersion: string;
  buildCommit: string;
  available: AvailableUpdate | null;
  progress: { downloaded: number; total: number | null } | null;
  message: string | null;
  checkedAt: number | null;
  /** False after an install found the new program cannot run on this computer: no retry helps. */
  retry: boolean;
}

export const INITIAL_STATUS: UpdateStatus = {
  revision: -1,
  state: "disabled",
  currentVersion: "",
  buildCommit: "",
  available: null,
  progress: null,
  message: null,
  checkedAt: null,
  retry: true,
};

const positive = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);

function cleanNotes(v: unknown): string | null {
  if (typeof v !== "string") return null;
  // eslint-disable-next-line no-control-regex
  const text = v.replace(/\r\n?/g, "\n").replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g, "");
  return text.trim() === "" ? null : text;
}

/** Any delivery turned into a status the page can rely on. */
export function normaliseStatus(raw: unknown): UpdateStatus {
  const r = isRecord(raw) ? raw : {};
  const revision = typeof r.revision === "number" && Number.isFinite(r.revision) && r.revision >= 0 ? Math.floor(r.revision) : 0;
  let state: UpdateState = STATES.find((s) => s === r.state) ?? "disabled";
  let available: AvailableUpdate | null = null;
  if (isRecord(r.available) && isValidVersion(r.available.version)) {
    available = { version: r.available.version, notes: cleanNotes(r.available.notes), date: positive(r.available.date) };
  }
  if ((state === "available" || state === "downloaded") && available === null) state = "idle";
  let progress: UpdateStatus["progress"] = null;
  if (state === "downloading" && isRecord(r.progress)) {
    const d = r.progress.downloaded;
    if (typeof d === "number" && Number.isFinite(d) && d >= 0) {
      const total = positive(r.progress.total);
      progress = { downloaded: total !== null ? Math.min(d, total) : d, total };
    }
  }
  const commit = typeof r.buildCommit === "string" ? r.buildCommit : "";
  const message = typeof r.message === "string" ? r.message.trim().slice(0, 500).trim() : "";
  return {
    revision,
    state,
    currentVersion: isValidVersion(r.currentVersion) ? r.currentVersion : "",
    buildCommit: commit === "dev" ? "dev" : /^[0-9a-fA-F]{7,40}$/.test(commit) ? commit.toLowerCase() : "",
    available,
    progress,
    message: message === "" ? null : message,
    checkedAt: positive(r.checkedAt),
    retry: r.retry !== false,
  };
}

/** What the page remembers about updates for as long as it is loaded. */
export interface UpdateMemory {
  dismissed: Set<string>;
  installRequested: boolean;
  acted: boolean;
  updatedTo: string | null;
  updatedClosed: boolean;
  versionNoted: boolean;
}

export function newUpdateMemory(): UpdateMemory {
  return { dismissed: new Set(), installRequested: false, acted: false, updatedTo: null, updatedClosed: false, versionNoted: false };
}

export interface UpdateNotice {
  from: "install" | "check";
  message: string;
}

/** The held status after a delivery, and whether the notice survives it. */
export function applyStatus(held: UpdateStatus, notice: UpdateNotice | null, raw: unknown): { status: UpdateStatus; notice: UpdateNotice | null } {
  const next = normaliseStatus(raw);
  let kept = notice;
  if (next.revision > held.revision && kept !== null && (kept.from === "check" || next.available === null)) kept = null;
  return { status: next.revision >= held.revision ? next : held, notice: kept };
}

export type ToastKind = "none" | "installing" | "downloading" | "error" | "downloaded" | "available" | "updated";

export interface ToastView {
  kind: ToastKind;
  title: string;
  text: string | null;
  action: "Update now" | "Try again" | "Close" | null;
}

const REOPENS = "It takes a minute or two, then Olvarn reopens.";

export function toastView(status: UpdateStatus, notice: UpdateNotice | null, memory: UpdateMemory): ToastView {
  const none: ToastView = { kind: "none", title: "", text: null, action: null };
  const v = status.available?.version ?? null;
  const nameLower = v !== null ? `Olvarn ${v}` : "the update";
  const nameUpper = v !== null ? `Olvarn ${v}` : "The update";
  const offered = v !== null && !memory.dismissed.has(v);
  const s = status.state;
  if (s === "disabled") return none;
  if (s === "installing") return { kind: "installing", title: `Installing ${nameLower}`, text: status.message ?? "Olvarn will reopen when it's done.", action: null };
  if (s === "downloading") return { kind: "downloading", title: `Downloading ${nameLower}`, text: status.message, action: null };
  if (notice?.from === "install") return { kind: "error", title: "The update hasn't started", text: notice.message, action: "Update now" };
  if (s === "error" && memory.acted && offered) {
    return { kind: "error", title: "The update didn't finish", text: status.message ?? "The update didn't finish. Check your connection and try again.", action: status.retry ? "Try again" : "Close" };
  }
  if (offered && s === "downloaded") return { kind: "downloaded", title: `${nameUpper} is ready to install`, text: status.message ?? REOPENS, action: "Update now" };
  if (offered && s === "available") return { kind: "available", title: `${nameUpper} is available`, text: status.message ?? REOPENS, action: "Update now" };
  if (offered && (s === "checking" || s === "error")) return { kind: "available", title: `${nameUpper} is available`, text: REOPENS, action: "Update now" };
  if (memory.updatedTo !== null && !memory.updatedClosed) return { kind: "updated", title: `Updated to Olvarn ${memory.updatedTo}`, text: null, action: "Close" };
  return none;
}

export interface CardView {
  kind: "installing" | "downloading" | "error" | "downloaded" | "available";
  text: string;
  line: string | null;
  action: "Update now" | "Try again" | null;
}

export function cardView(status: UpdateStatus, notice: UpdateNotice | null): CardView | null {
  const v = status.available?.version;
  if (status.state === "disabled" || v === undefined) return null;
  switch (status.state) {
    case "installing":
      return { kind: "installing", text: status.message ?? `Installing version ${v}. Olvarn will reopen when it's done.`, line: null, action: null };
    case "downloading":
      return { kind: "downloading", text: `Downloading version ${v}…`, line: status.message, action: null };
    default:
      break;
  }
  if (notice?.from === "install") return { kind: "error", text: notice.message, line: null, action: "Update now" };
  if (status.state === "error") {
    return { kind: "error", text: status.message ?? "The update didn't finish. Check your connection and try again.", line: null, action: status.retry ? "Try again" : null };
  }
  if (status.state === "downloaded") {
    return { kind: "downloaded", text: `Version ${v} is ready to install. It takes a minute or two, then Olvarn reopens.`, line: status.message, action: "Update now" };
  }
  if (status.state === "available" || status.state === "checking") {
    const current = status.currentVersion !== "" ? ` You have ${status.currentVersion}.` : "";
    return {
      kind: "available",
      text: `Version ${v} is available.${current} Updating takes a minute or two, then Olvarn reopens.`,
      line: status.state === "available" ? status.message : null,
      action: "Update now",
    };
  }
  return null;
}

/** The settings page's status line, or null before the first status. */
export function statusLine(status: UpdateStatus, notice: UpdateNotice | null, now: number = Date.now()): string | null {
  if (notice) return notice.message;
  if (status.revision < 0) return null;
  if (status.message) return status.message;
  const v = status.available?.version ?? null;
  switch (status.state) {
    case "disabled":
      return "Updates are off in this build.";
    case "idle":
      return "Olvarn checks for updates when it starts and every few hours.";
    case "checking":
      return "Checking for updates…";
    case "upToDate": {
      if (status.checkedAt === null) return "Olvarn is up to date.";
      const at = new Date(status.checkedAt);
      const sameDay = at.toDateString() === new Date(now).toDateString();
      const when = sameDay
        ? ` Checked at ${at.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}.`
        : ` Checked on ${at.toLocaleDateString(undefined, { month: "short", day: "numeric" })}.`;
      return `Olvarn is up to date.${when}`;
    }
    case "available":
      return `Version ${v} is available. Updating takes a minute or two, then Olvarn reopens.`;
    case "downloading":
      return v ? `Downloading version ${v}…` : "Downloading the update…";
    case "downloaded":
      return `Version ${v} is downloaded and ready to install.`;
    case "installing":
      return v ? `Installing version ${v}. Olvarn will reopen when it's done.` : "Installing the update. Olvarn will reopen when it's done.";
    case "error":
      return v ? "The update didn't finish. Check your connection and try again." : "Couldn't check for updates. Check your connection and try again.";
  }
}

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

/** A size in binary units: "0 KB", "512 KB", "3.4 MB", "120 MB", "1.2 GB". */
export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return "0 KB";
  if (bytes < MiB) return `${Math.min(1023, Math.max(1, Math.round(bytes / KiB)))} KB`;
  if (bytes < 10 * MiB) return `${(bytes / MiB).toFixed(1)} MB`;
  if (bytes < GiB) return `${Math.round(bytes / MiB)} MB`;
  return `${(bytes / GiB).toFixed(1)} GB`;
}

export interface ProgressView {
  percent: number | null;
  text: string;
}

export function progressView(progress: UpdateStatus["progress"]): ProgressView {
  const downloaded = progress?.downloaded ?? 0;
  const total = progress?.total ?? null;
  if (total !== null && total > 0) {
    const percent = Math.min(100, Math.max(0, Math.floor((downloaded * 100) / total)));
    return { percent, text: `${formatBytes(downloaded)} of ${formatBytes(total)}` };
  }
  return { percent: null, text: `${formatBytes(downloaded)} downloaded` };
}
