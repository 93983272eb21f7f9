// The account's plan and usage: the record's validator, the plan catalogue, the billing client,
// usage meters and the quota sentences.
//
//   const me = await loadAccount();                    // validated, or an ApiError
//   const meter = transcriptionMeter(me);              // {label, now, max, valueText, tone, ...}
//   const warning = usageWarnings(me)[0];

import { ApiError, UNEXPECTED, UNREACHABLE, isCount, reasonMessage, requestJson, SERVER_ORIGIN, type MessageFor } from "./api";
import { frameworkFilteredMessage, invoke, isDesktop } from "./bridge";
import { clearCheckoutIntent, parsePurchaseRequest, readVoucher, writeCheckoutIntent, type PurchaseRequest } from "./storage";
import { isCatalogueId, isRecord } from "./validators";

// ---- Account record -------------------------------------------------------------------------

export interface ExtraUsage {
  enabled: boolean;
  capCents: number | null;
  centsPerHour: number;
  usedMinutes: number;
  spentCents: number;
  remainingMinutes: number;
}

export interface BillingAccount {
  revision: string;
  catalogVersion: string;
  plan: {
    id: string;
    version: number;
    name: string;
    source: "free" | "subscription" | "grant";
    status: "free" | "active" | "past-due" | "canceling";
    interval: "month" | "year" | null;
    renewsAt: string | null;
    endsAt: string | null;
    manageable: boolean;
  };
  transcription: {
    available: boolean;
    includedMinutes: number | null;
    once: boolean;
    usedMinutes: number;
    allowanceMinutes: number;
    packMinutes: number;
    resetsAt: string | null;
    extra: ExtraUsage | null;
  };
  answers: {
    available: boolean;
    unlimited: boolean;
    once: boolean;
    included: number | null;
    remaining: number | null;
    used: number;
    slowedUntil: string | null;
  };
}

class Invalid extends Error {}

function need<T>(ok: boolean, value: T): T {
  if (!ok) throw new Invalid();
  return value;
}
const bool = (v: unknown) => need(typeof v === "boolean", v as boolean);
const count = (v: unknown) => need(isCount(v), v as number);
const optCount = (v: unknown) => (v === null || v === undefined ? null : count(v));
const isDateText = (v: unknown) => typeof v === "string" && !Number.isNaN(Date.parse(v));
const optDate = (v: unknown) => (v === null || v === undefined ? null : need(isDateText(v), v as string));
function oneOf<T extends string>(v: unknown, words: readonly T[]): T {
  return need(typeof v === "string" && (words as readonly string[]).includes(v), v as T);
}
function record(v: unknown): Record<string, unknown> {
  return need(isRecord(v), v as Record<string, unknown>);
}
function name(v: unknown): string {
  return need(typeof v === "string" && v.length >= 1 && v.length <= 60 && v.trim() !== "", v as string);
}

/** The account record, or null when any field breaks its rule. */
export function parseBillingAccount(value: unknown): BillingAccount | null {
  try {
    const r = record(value);
    const plan = record(r.plan);
    const t = record(r.transcription);
    const a = record(r.answers);
    let extra: ExtraUsage | null = null;
    if (t.extra !== null && t.extra !== undefined) {
      const e = record(t.extra);
      extra = {
        enabled: bool(e.enabled),
        capCents: optCount(e.capCents),
        centsPerHour: count(e.centsPerHour),
        usedMinutes: count(e.usedMinutes),
        spentCents: count(e.spentCents),
        remainingMinutes: count(e.remainingMinutes),
      };
    }
    return {
      revision: need(typeof r.revision === "string" && r.revision !== "", r.revision as string),
      catalogVersion: need(typeof r.catalogVersion === "string", r.catalogVersion as string),
      plan: {
        id: need(isCatalogueId(plan.id), plan.id as string),
        version: count(plan.version),
        name: name(plan.name),
        source: oneOf(plan.source, ["free", "subscription", "grant"] as const),
        status: oneOf(plan.status, ["free", "active", "past-due", "canceling"] as const),
        interval: plan.interval === null || plan.interval === undefined ? null : oneOf(plan.interval, ["month", "year"] as const),
        renewsAt: optDate(plan.renewsAt),
        endsAt: optDate(plan.endsAt),
        manageable: bool(plan.manageable),
      },
      transcription: {
        available: bool(t.available),
        includedMinutes: optCount(t.includedMinutes),
        once: bool(t.once),
        usedMinutes: count(t.usedMinutes),
        allowanceMinutes: count(t.allowanceMinutes),
        packMinutes: count(t.packMinutes),
        resetsAt: optDate(t.resetsAt),
        extra,
      },
      answers: {
        available: bool(a.available),
        unlimited: bool(a.unlimited),
        once: bool(a.once),
        included: optCount(a.included),
        remaining: optCount(a.remaining),
        used: count(a.used),
        slowedUntil: optDate(a.slowedUntil),
      },
    };
  } catch (error) {
    if (error instanceof Invalid) return null;
    throw error;
  }
}

// ---- Catalogue ------------------------------------------------------------------------------

export interface CatalogPlan {
  id: string;
  name: string;
  badge: "most-popular" | "most-capable" | null;
  checkout: boolean;
  prices: { month: number; year: number } | null;
  transcription: { minutes: number | null; reset: "monthly" | "once" | null };
  answers: { count: number | null; reset: "monthly" | "once" | null };
  extraCentsPerHour: number | null;
}

export interface CatalogPack {
  id: string;
  minutes: number;
  priceCents: number;
  badge: "best-value" | null;
}

export interface PlanCatalog {
  version: string;
  currency: string;
  plans: CatalogPlan[];
  packs: CatalogPack[];
  fairUse: { answersPerHour: number; answersPerDay: number };
}

const RESETS = ["monthly", "once"] as const;
const optReset = (v: unknown) => (v === null || v === undefined ? null : oneOf(v, RESETS));

/** The plan catalogue, or null when it or any plan or pack breaks its rules. */
export function parsePlanCatalog(value: unknown): PlanCatalog | null {
  try {
    const r = record(value);
    const plans = need(Array.isArray(r.plans) && r.plans.length > 0, r.plans as unknown[]).map((raw): CatalogPlan => {
      const p = record(raw);
      const t = record(p.transcription);
      const a = record(p.answers);
      let prices: CatalogPlan["prices"] = null;
      if (p.prices !== null && p.prices !== undefined) {
        const pr = record(p.prices);
        prices = { month: count(pr.month), year: count(pr.year) };
      }
      return {
        id: need(isCatalogueId(p.id), p.id as string),
        name: name(p.name),
        badge: p.badge === null || p.badge === undefined ? null : oneOf(p.badge, ["most-popular", "most-capable"] as const),
        checkout: bool(p.checkout),
        prices,
        transcription: { minutes: optCount(t.minutes), reset: optReset(t.reset) },
        answers: { count: optCount(a.count), reset: optReset(a.reset) },
        extraCentsPerHour: optCount(p.extraCentsPerHour),
      };
    });
    const packs = need(Array.isArray(r.packs), r.packs as unknown[]).map((raw): CatalogPack => {
      const p = record(raw);
      return {
        id: need(isCatalogueId(p.id), p.id as string),
        minutes: need(isCount(p.minutes) && (p.minutes as number) > 0, p.minutes as number),
        priceCents: count(p.priceCents),
        badge: p.badge === null || p.badge === undefined ? null : oneOf(p.badge, ["best-value"] as const),
      };
    });
    const fair = record(r.fairUse);
    return {
      version: need(typeof r.version === "string" && r.version !== "", r.version as string),
      currency: need(typeof r.currency === "string" && /^[A-Z]{3}$/.test(r.currency), r.currency as string),
      plans,
      packs,
      fairUse: { answersPerHour: count(fair.answersPerHour), answersPerDay: count(fair.answersPerDay) },
    };
  } catch (error) {
    if (error instanceof Invalid) return null;
    throw error;
  }
}

export const DEFAULT_CATALOG: PlanCatalog = {
  version: "default",
  currency: "USD",
  plans: [
    { id: "free", name: "Free", badge: null, checkout: false, prices: null, transcription: { minutes: 25, reset: "once" }, answers: { count: 50, reset: "once" }, extraCentsPerHour: null },
    { id: "overlay", name: "Overlay", badge: null, checkout: true, prices: { month: 999, year: 9900 }, transcription: { minutes: null, reset: null }, answers: { count: null, reset: null }, extraCentsPerHour: null },
    { id: "pro", name: "Pro", badge: "most-popular", checkout: true, prices: { month: 1999, year: 19900 }, transcription: { minutes: 1800, reset: "monthly" }, answers: { count: null, reset: null }, extraCentsPerHour: 100 },
    { id: "max", name: "Max", badge: "most-capable", checkout: true, prices: { month: 4999, year: 49900 }, transcription: { minutes: 6000, reset: "monthly" }, answers: { count: null, reset: null }, extraCentsPerHour: 75 },
  ],
  packs: [
    { id: "hours-1", minutes: 60, priceCents: 300, badge: null },
    { id: "hours-3", minutes: 180, priceCents: 700, badge: null },
    { id: "hours-10", minutes: 600, priceCents: 1500, badge: "best-value" },
    { id: "hours-25", minutes: 1500, priceCents: 3000, badge: null },
  ],
  fairUse: { answersPerHour: 60, answersPerDay: 400 },
};

// ---- Client ---------------------------------------------------------------------------------

/** The billing routes' table: the shared reasons first, then the statuses. */
export const billingMessage: MessageFor = (status, reason) =>
  reasonMessage(status, reason) ??
  ({
    400: "Something in that request isn't valid. Check it and retry.",
    401: "Sign in again to continue.",
    429: "Too many requests at once. Wait a moment and retry.",
    503: "Purchases aren't available right now. Try again later.",
  } as Record<number, string>)[status] ??
  UNREACHABLE;

export async function loadAccount(): Promise<BillingAccount> {
  const body = await requestJson("GET", "/billing/me", undefined, billingMessage);
  const account = parseBillingAccount(body);
  if (!account) throw new ApiError(UNEXPECTED, 200);
  return account;
}

export async function loadCatalog(force = false): Promise<PlanCatalog> {
  if (isDesktop() && !force) return DEFAULT_CATALOG;
  try {
    return parsePlanCatalog(await requestJson("GET", "/billing/catalog", undefined, billingMessage)) ?? DEFAULT_CATALOG;
  } catch {
    return DEFAULT_CATALOG;
  }
}

export async function setExtraUsage(change: { enabled: boolean; capCents?: number }): Promise<{ enabled: boolean; capCents: number | null }> {
  const body: Record<string, unknown> = { enabled: change.enabled };
  if (change.capCents !== undefined) body.capCents = Math.round(change.capCents);
  const reply = await requestJson("PATCH", "/billing/extra-usage", body, billingMessage);
  const extra = isRecord(reply) ? reply.extraUsage : null;
  if (!isRecord(extra) || typeof extra.enabled !== "boolean" || !(extra.capCents === null || isCount(extra.capCents))) {
    throw new ApiError(UNEXPECTED, 200);
  }
  return { enabled: extra.enabled, capCents: extra.capCents as number | null };
}

async function openBillingNatively(request: unknown): Promise<void> {
  try {
    await invoke("open_billing", { request });
  } catch (reason) {
    throw new Error(frameworkFilteredMessage(reason, UNREACHABLE));
  }
}

function checkedGoUrl(reply: unknown): string {
  const url = isRecord(reply) && typeof reply.url === "string" ? reply.url : null;
  const prefix = "/api/billing/go/";
  try {
    if (url !== null) {
      const parsed = new URL(url);
      if (parsed.origin === SERVER_ORIGIN && parsed.pathname.startsWith(prefix) && parsed.pathname.length > prefix.length) return url;
    }
  } catch {
    // falls through to the unexpected-reply failure
  }
  throw new ApiError(UNEXPECTED, 200);
}

/** Starts a checkout: "opened" once the browser shows it, "sign-in" when the website needs a sign-in first. */
export async function startCheckout(request: PurchaseRequest, onSignIn: () => void): Promise<"opened" | "sign-in"> {
  const checked = parsePurchaseRequest(request);
  if (!checked) throw new Error("That isn't for sale right now.");
  if (isDesktop()) {
    await openBillingNatively(checked);
    return "opened";
  }
  const body: Record<string, unknown> = { ...checked };
  if (checked.kind === "plan") {
    const code = readVoucher();
    if (code !== null) body.code = code;
  }
  try {
    const url = checkedGoUrl(await requestJson("POST", "/billing/checkout", body, billingMessage));
    clearCheckoutIntent();
    window.location.assign(url);
    return "opened";
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      writeCheckoutIntent(checked);
      onSignIn();
      return "sign-in";
    }
    throw error;
  }
}

export async function openBillingPortal(): Promise<void> {
  if (isDesktop()) return openBillingNatively({ kind: "portal" });
  window.location.assign(checkedGoUrl(await requestJson("POST", "/billing/portal", {}, billingMessage)));
}

// ---- Texts ----------------------------------------------------------------------------------

const grouped = (n: number) => n.toLocaleString("en-US");

/** "1 h 30 min"; long form "1 hour 30 minutes". */
export function formatMinutes(minutes: number, long = false): string {
  const total = Math.max(0, Math.round(Number.isFinite(minutes) ? minutes : 0));
  const m = total % 60;
  const h = Math.floor(total / 60);
  const minutePart = (n: number) => (long ? `${grouped(n)} ${n === 1 ? "minute" : "minutes"}` : `${grouped(n)} min`);
  if (h === 0) return minutePart(total);
  const hourPart = long ? `${grouped(h)} ${h === 1 ? "hour" : "hours"}` : `${grouped(h)} h`;
  return m > 0 ? `${hourPart} ${minutePart(m)}` : hourPart;
}

/** "$15", "$12.50"; with `alwaysCents` always two decimals. */
export function formatMoney(cents: number, currency = "USD", alwaysCents = false): string {
  const c = Math.max(0, Math.round(Number.isFinite(cents) ? cents : 0));
  const whole = c % 100 === 0 && !alwaysCents;
  try {
    return new Intl.NumberFormat("en-US", {
      style: "currency",
      currency,
      minimumFractionDigits: whole ? 0 : 2,
      maximumFractionDigits: whole ? 0 : 2,
    }).format(c / 100);
  } catch {
    return `${(c / 100).toFixed(2)} ${currency}`;
  }
}

export function formatPerHour(cents: number, currency = "USD"): string {
  return `${formatMoney(cents, currency, true)} an hour`;
}

export function formatDate(text: string): string {
  return new Date(text).toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
}

export type UsageTone = "ok" | "low" | "out";

export interface UsageMeter {
  label: string;
  now: number;
  max: number;
  valueText: string;
  tone: UsageTone;
  unlimited: boolean;
  notes: string[];
}

export function usageTone(available: boolean, remaining: number, max: number): UsageTone {
  if (!available || (max > 0 && remaining <= 0)) return "out";
  if (max > 0 && remaining / max <= 0.1) return "low";
  return "ok";
}

export function transcriptionMeter(account: BillingAccount): UsageMeter {
  const t = account.transcription;
  const label = "Transcription time";
  if (t.includedMinutes === null) {
    return {
      label,
      now: 0,
      max: 0,
      valueText: t.packMinutes > 0 ? `${formatMinutes(t.packMinutes)} left in hour packs` : "Not included. This plan is for AI chat.",
      tone: t.available ? "ok" : "out",
      unlimited: false,
      notes: [],
    };
  }
  const included = t.includedMinutes;
  const extraLeft = t.extra?.enabled ? t.extra.remainingMinutes : 0;
  const tone: UsageTone = t.available && t.packMinutes + extraLeft > 0 ? "ok" : usageTone(t.available, t.allowanceMinutes, included);
  const notes: string[] = [];
  if (t.once) notes.push("One time, never resets");
  else if (t.resetsAt !== null) notes.push(`Resets on ${formatDate(t.resetsAt)}`);
  if (t.packMinutes > 0) notes.push(`${formatMinutes(t.packMinutes)} in hour packs, which never expire`);
  return {
    label,
    now: Math.min(t.usedMinutes, included),
    max: included,
    valueText: `${formatMinutes(t.usedMinutes)} of ${formatMinutes(included)} used`,
    tone,
    unlimited: false,
    notes,
  };
}

export function answersMeter(account: BillingAccount, now: number = Date.now()): UsageMeter {
  const a = account.answers;
  const label = "AI answers";
  if (a.unlimited) {
    const slowed = a.slowedUntil !== null && Date.parse(a.slowedUntil) > now;
    return {
      label,
      now: a.used,
      max: 0,
      valueText: "Unlimited, fair use",
      tone: "ok",
      unlimited: true,
      notes: slowed ? ["Slowed down for a moment: one answer a minute"] : [],
    };
  }
  const max = a.included ?? 0;
  const used = Math.min(a.used, max);
  return {
    label,
    now: used,
    max,
    valueText: `${used} of ${max} used`,
    tone: usageTone(a.available, a.remaining ?? 0, max),
    unlimited: false,
    notes: a.once ? ["One time, never resets"] : [],
  };
}

/** The plan line: "Pro · renews on Jan 5, 2027", "Free · 1 h of hour packs left", ... */
export function planLine(account: BillingAccount): string {
  const { plan, transcription } = account;
  if (plan.id === "free" || plan.source === "free") {
    return transcription.packMinutes > 0 ? `Free · ${formatMinutes(transcription.packMinutes)} of hour packs left` : plan.name;
  }
  if (plan.status === "past-due") return `${plan.name} · payment failed`;
  if (plan.status === "canceling") {
    return plan.endsAt !== null ? `${plan.name} · ends on ${formatDate(plan.endsAt)}` : `${plan.name} · ends at the end of this period`;
  }
  if (plan.renewsAt !== null) return `${plan.name} · renews on ${formatDate(plan.renewsAt)}`;
  if (plan.endsAt !== null) return `${plan.name} · until ${formatDate(plan.endsAt)}`;
  return plan.name;
}

function offersExtra(account: BillingAccount): boolean {
  return account.transcription.extra !== null;
}

/** The sentence for a used-up quota, or null while it is available. */
export function quotaMessage(account: BillingAccount, kind: "transcription" | "answers"): string | null {
  if (kind === "answers") {
    const a = account.answers;
    if (a.available || a.unlimited) return null;
    const head = a.included === null ? "You've used your free AI answers." : `You've used your ${a.included} free AI ${a.included === 1 ? "answer" : "answers"}.`;
    return `${head} The transcript and questions from the call keep working.`;
  }
  const t = account.transcription;
  if (t.available) return null;
  const until = t.resetsAt !== null ? `, or wait until ${formatDate(t.resetsAt)}` : "";
  const tail = ". Answers and the overlay keep working.";
  if (t.extra?.enabled && t.extra.remainingMinutes <= 0) {
    const cap = t.extra.capCents !== null ? ` of ${formatMoney(t.extra.capCents, "USD", true)}` : "";
    return `You've reached your extra-usage cap${cap} this month. Raise it in Plan and usage${until}${tail}`;
  }
  const used = formatMinutes(t.includedMinutes ?? t.usedMinutes, true);
  if (t.once) {
    return `Your free transcription is used up. You've used your ${used}. Buy hours or choose a plan in Plan and usage to keep transcribing.${tail.slice(1)}`;
  }
  const ask = offersExtra(account) && !t.extra?.enabled ? "Turn on extra usage or buy hours in Plan and usage" : "Buy hours in Plan and usage";
  return `This month's transcription is used up. You've used your ${used}. ${ask}${until}${tail}`;
}

/** Low-quota and used-up warnings, transcription first. */
export function usageWarnings(account: BillingAccount): string[] {
  const warnings: string[] = [];
  const t = transcriptionMeter(account);
  if (t.tone === "out") {
    const q = quotaMessage(account, "transcription");
    if (q) warnings.push(q);
  } else if (t.tone === "low") {
    const after = account.transcription.once
      ? "Buy hours or choose a plan in Plan and usage after the call."
      : offersExtra(account) && !account.transcription.extra?.enabled
        ? "Turn on extra usage or buy hours in Plan and usage after the call."
        : "Buy hours in Plan and usage after the call.";
    warnings.push(`Only ${formatMinutes(account.transcription.allowanceMinutes, true)} of transcription left. Listening pauses when it runs out. ${after}`);
  }
  const a = answersMeter(account);
  if (a.tone === "out") {
    const q = quotaMessage(account, "answers");
    if (q) warnings.push(q);
  } else if (a.tone === "low") {
    const n = account.answers.remaining ?? 0;
    warnings.push(`Only ${n} AI ${n === 1 ? "answer" : "answers"} left. Questions from the call still show when they run out.`);
  }
  return warnings;
}

export function extraUsageLine(account: BillingAccount): string | null {
  const e = account.transcription.extra;
  if (!e?.enabled) return null;
  const spent = formatMoney(e.spentCents, "USD", true);
  return e.capCents !== null
    ? `Extra usage: ${spent} of your ${formatMoney(e.capCents, "USD", true)} cap this month`
    : `Extra usage: ${spent} this month`;
}

/** Reads a typed spending cap: cents, or the sentence that says what is wrong. */
export function parseCap(input: string): { cents: number } | { problem: string } {
  const text = input.trim().replace(/^\$\s*/, "").replace(/,/g, "");
  if (text === "") return { problem: "Enter a monthly spending cap." };
  if (!/^\d+(\.\d{1,2})?$/.test(text) && !/^\.\d{1,2}$/.test(text)) return { problem: "Enter the cap as an amount, like 20 or 12.50." };
  const [whole = "0", fraction = ""] = text.split(".");
  const cents = Number(whole || "0") * 100 + Number(fraction.padEnd(2, "0") || "0");
  if (cents > 50_000) return { problem: "Set a cap of at most $500.00." };
  if (cents < 100) return { problem: "Set a cap of at least $1.00." };
  return { cents };
}
