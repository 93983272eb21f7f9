// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  answersMeter, DEFAULT_CATALOG, formatMinutes, formatMoney, parseBillingAccount, parseCap, parsePlanCatalog, planLine,
  quotaMessage, transcriptionMeter, usageTone, usageWarnings, type BillingAccount,
} from "./billing";
import { accountRecord } from "../test/billingFixtures";

function account(overrides: Parameters<typeof accountRecord>[0] = {}): BillingAccount {
  const parsed = parseBillingAccount(accountRecord(overrides));
  if (!parsed) throw new Error("fixture is invalid");
  return parsed;
}

describe("account record validator", () => {
  it("accepts a full record and absent optional fields", () => {
    expect(account().plan.name).toBe("Pro");
    const record = accountRecord();
    delete (record.plan as Record<string, unknown>).renewsAt;
    expect(parseBillingAccount(record)?.plan.renewsAt).toBeNull();
  });

  it.each([
    ["a paused plan", { plan: { status: "paused" } }],
    ["a blank plan name", { plan: { name: "  " } }],
    ["a 61-character plan name", { plan: { name: "x".repeat(61) } }],
    ["an upper-case plan id", { plan: { id: "Pro" } }],
    ["a negative count", { transcription: { usedMinutes: -1 } }],
    ["a date that is not a date", { transcription: { resetsAt: "soon" } }],
    ["a malformed extra-usage record", { transcription: { extra: { enabled: "yes" } } }],
    ["answers without a used count", { answers: { used: null } }],
  ])("refuses %s", (_name, overrides) => {
    expect(parseBillingAccount(accountRecord(overrides))).toBeNull();
  });

  it("refuses a record without a revision", () => {
    expect(parseBillingAccount({ ...accountRecord(), revision: "" })).toBeNull();
  });
});

describe("plan catalogue", () => {
  it("ignores a catalogue with one invalid pack", () => {
    const catalogue = { ...DEFAULT_CATALOG, version: "v2", packs: [...DEFAULT_CATALOG.packs, { id: "hours-0", minutes: 0, priceCents: 1, badge: null }] };
    expect(parsePlanCatalog(catalogue)).toBeNull();
    expect(parsePlanCatalog({ ...DEFAULT_CATALOG, version: "v2" })?.version).toBe("v2");
    expect(parsePlanCatalog({ ...DEFAULT_CATALOG, currency: "usd" })).toBeNull();
  });
});

describe("meters", () => {
  it.each([
    [true, 200, 1800, "ok"],
    [true, 180, 1800, "low"],
    [true, 150, 1800, "low"],
    [true, 0, 1800, "out"],
    [false, 500, 1800, "out"],
    [true, 0, 0, "ok"],
  ] as const)("available %s, %i of %i left is %s", (available, remaining, max, tone) => {
    expect(usageTone(available, remaining, max)).toBe(tone);
  });

  it("keeps transcription ok while hour packs remain", () => {
    const meter = transcriptionMeter(account({ transcription: { allowanceMinutes: 0, usedMinutes: 1800, packMinutes: 60 } }));
    expect(meter.tone).toBe("ok");
    expect(meter.valueText).toBe("30 h of 30 h used");
    expect(meter.notes).toContain("1 h in hour packs, which never expire");
  });

  it("shows a plan without included time by its packs", () => {
    const meter = transcriptionMeter(account({ transcription: { includedMinutes: null, packMinutes: 90 } }));
    expect([meter.max, meter.valueText]).toEqual([0, "1 h 30 min left in hour packs"]);
    const none = transcriptionMeter(account({ transcription: { includedMinutes: null, packMinutes: 0, available: false } }));
    expect([none.valueText, none.tone]).toEqual(["Not included. This plan is for AI chat.", "out"]);
  });

  it("caps a one-time answers meter at its allowance", () => {
    const meter = answersMeter(account({ answers: { unlimited: false, once: true, included: 50, remaining: 0, used: 53, available: false } }));
    expect([meter.now, meter.max, meter.valueText, meter.tone, meter.notes]).toEqual([50, 50, "50 of 50 used", "out", ["One time, never resets"]]);
  });

  it("notes a slowed-down unlimited plan only while the slow-down lasts", () => {
    const now = Date.parse("2026-12-01T10:00:00Z");
    const slowed = account({ answers: { slowedUntil: "2026-12-01T10:01:00Z" } });
    expect(answersMeter(slowed, now).notes).toEqual(["Slowed down for a moment: one answer a minute"]);
    expect(answersMeter(slowed, now + 120_000).notes).toEqual([]);
  });
});

describe("texts", () => {
  it.each([
    [90, false, "1 h 30 min"],
    [90, true, "1 hour 30 minutes"],
    [60, true, "1 hour"],
    [1, true, "1 minute"],
    [-5, false, "0 min"],
    [120_000, false, "2,000 h"],
  ])("%i minutes (long %s) read %j", (minutes, long, text) => {
    expect(formatMinutes(minutes, long)).toBe(text);
  });

  it.each([
    [1500, false, "$15"],
    [1250, false, "$12.50"],
    [1500, true, "$15.00"],
    [-3, false, "$0"],
  ])("%i cents (always cents %s) read %j", (cents, always, text) => {
    expect(formatMoney(cents, "USD", always)).toBe(text);
  });

  it("words the plan line by status", () => {
    expect(planLine(account({ plan: { status: "past-due" } }))).toBe("Pro · payment failed");
    expect(planLine(account({ plan: { status: "canceling", renewsAt: null, endsAt: null } }))).toBe("Pro · ends at the end of this period");
    expect(planLine(account({ plan: { id: "free", name: "Free", source: "free", status: "free" }, transcription: { packMinutes: 180 } }))).toBe("Free · 3 h of hour packs left");
  });

  it("words the used-up quotas", () => {
    const once = account({ transcription: { available: false, once: true, includedMinutes: 25, usedMinutes: 25, allowanceMinutes: 0, resetsAt: null } });
    expect(quotaMessage(once, "transcription")).toBe(
      "Your free transcription is used up. You've used your 25 minutes. Buy hours or choose a plan in Plan and usage to keep transcribing. Answers and the overlay keep working.",
    );
    const capped = account({ transcription: { available: false, resetsAt: null, extra: { enabled: true, capCents: 2000, centsPerHour: 100, usedMinutes: 1200, spentCents: 2000, remainingMinutes: 0 } } });
    expect(quotaMessage(capped, "transcription")).toBe(
      "You've reached your extra-usage cap of $20.00 this month. Raise it in Plan and usage. Answers and the overlay keep working.",
    );
    const offered = account({ transcription: { available: false, resetsAt: null, extra: { enabled: false, capCents: null, centsPerHour: 100, usedMinutes: 0, spentCents: 0, remainingMinutes: 0 } } });
    expect(quotaMessage(offered, "transcription")).toBe(
      "This month's transcription is used up. You've used your 30 hours. Turn on extra usage or buy hours in Plan and usage. Answers and the overlay keep working.",
    );
    const answers = account({ answers: { available: false, unlimited: false, included: 1, remaining: 0, used: 1 } });
    expect(quotaMessage(answers, "answers")).toBe("You've used your 1 free AI answer. The transcript and questions from the call keep working.");
    expect(quotaMessage(account(), "transcription")).toBeNull();
  });

  it("warns about low quotas in order", () => {
    const low = account({ transcription: { allowanceMinutes: 150, usedMinutes: 1650 }, answers: { unlimited: false, included: 50, remaining: 3, used: 47 } });
    expect(usageWarnings(low)).toEqual([
      "Only 2 hours 30 minutes of transcription left. Listening pauses when it runs out. Buy hours in Plan and usage after the call.",
      "Only 3 AI answers left. Questions from the call still show when they run out.",
    ]);
  });
});

describe("spending cap input", () => {
  it.each([
    ["$1,250", { problem: "Set a cap of at most $500.00." }],
    ["12.5", { cents: 1250 }],
    [" $ 20 ", { cents: 2000 }],
    ["500", { cents: 50_000 }],
    ["0.99", { problem: "Set a cap of at least $1.00." }],
    ["", { problem: "Enter a monthly spending cap." }],
    ["12.345", { problem: "Enter the cap as an amount, like 20 or 12.50." }],
    ["ten", { problem: "Enter the cap as an amount, like 20 or 12.50." }],
  ])("%j reads as %j", (input, expected) => {
    expect(parseCap(input)).toEqual(expected);
  });
});
