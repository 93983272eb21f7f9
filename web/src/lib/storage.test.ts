import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CHECKOUT_INTENT_VALID_MS,
  SHORTCUTS_CHANGED_EVENT,
  TELEPROMPTER_DEFAULTS,
  VOUCHER_VALID_MS,
  clearStartIn,
  readCheckoutIntent,
  readCompletedTours,
  readLastAgent,
  readLastVersion,
  readNoteMode,
  readSaveMeetings,
  readStartIn,
  readStoredShortcuts,
  readTeleprompter,
  readTheme,
  readTranscriptWindow,
  readVoucher,
  writeCheckoutIntent,
  writeCompletedTours,
  writeSaveMeetings,
  writeStartIn,
  writeStoredShortcuts,
  writeTeleprompter,
  writeTheme,
  writeVoucher,
} from "./storage";

const NOW = 1_790_000_000_000;
const MINUTE = 60_000;

describe("teleprompter settings", () => {
  it.each([
    ['{"wpm":133,"size":35}', { wpm: 130, size: 32, voiceFollow: false, split: true }],
    ['{"wpm":135,"size":30,"voiceFollow":true,"split":false}', { wpm: 140, size: 32, voiceFollow: true, split: false }],
    ['{"wpm":5,"size":22}', { wpm: 20, size: 20, voiceFollow: false, split: true }],
    ['{"wpm":999,"size":41}', { wpm: 240, size: 38, voiceFollow: false, split: true }],
    ['{"wpm":-50,"size":1000}', { wpm: 20, size: 60, voiceFollow: false, split: true }],
    ['{"wpm":"fast","size":null,"voiceFollow":"yes","split":0}', TELEPROMPTER_DEFAULTS],
    ['{"wpm":1e400}', TELEPROMPTER_DEFAULTS],
    ["[140, 32]", TELEPROMPTER_DEFAULTS],
    ["{not json", TELEPROMPTER_DEFAULTS],
  ])("reads %s", (stored, expected) => {
    localStorage.setItem("vyr.teleprompter", stored);
    expect(readTeleprompter()).toEqual(expected);
  });

  it("stores all four fields normalised", () => {
    expect(writeTeleprompter({ wpm: 157, size: 50 })).toEqual({ wpm: 160, size: 52, voiceFollow: false, split: true });
    expect(JSON.parse(localStorage.getItem("vyr.teleprompter") ?? "null")).toEqual({
      wpm: 160,
      size: 52,
      voiceFollow: false,
      split: true,
    });
  });
});

describe("checkout intent", () => {
  const plan = { kind: "plan", planId: "pro", interval: "year" } as const;
  const store = (value: unknown) => sessionStorage.setItem("vyr.checkoutIntent", JSON.stringify(value));

  it("reads back what was stored, within its validity", () => {
    writeCheckoutIntent(plan, NOW);
    expect(readCheckoutIntent(NOW + CHECKOUT_INTENT_VALID_MS)).toEqual(plan);
    expect(readCheckoutIntent(NOW + CHECKOUT_INTENT_VALID_MS + 1)).toBeNull();
  });

  it.each([
    ["stored 31 minutes ago", { intent: plan, at: NOW - 31 * MINUTE }, null],
    ["stored 29 minutes ago", { intent: plan, at: NOW - 29 * MINUTE }, plan],
    ["stored 59 s ahead of the clock", { intent: plan, at: NOW + 59_000 }, plan],
    ["stored 61 s ahead of the clock", { intent: plan, at: NOW + 61_000 }, null],
    ["without a time", { intent: plan }, null],
    ["a pack", { intent: { kind: "pack", packId: "hours-10", extra: 1 }, at: NOW }, { kind: "pack", packId: "hours-10" }],
    ["a plan without an interval", { intent: { kind: "plan", planId: "pro" }, at: NOW }, null],
    ["an upper-case plan id", { intent: { kind: "plan", planId: "Pro", interval: "month" }, at: NOW }, null],
    ["the billing portal", { intent: { kind: "portal" }, at: NOW }, null],
  ])("reads an intent %s", (_name, stored, expected) => {
    store(stored);
    expect(readCheckoutIntent(NOW)).toEqual(expected);
  });
});

describe("voucher", () => {
  it("stores a trimmed code upper-cased and keeps it for a day", () => {
    expect(writeVoucher("  spring2026 ", NOW)).toBe("SPRING2026");
    expect(JSON.parse(sessionStorage.getItem("vyr.voucher") ?? "null")).toEqual({ code: "SPRING2026", at: NOW });
    expect(readVoucher(NOW + VOUCHER_VALID_MS)).toBe("SPRING2026");
    expect(readVoucher(NOW + VOUCHER_VALID_MS + 1)).toBeNull();
    expect(readVoucher(NOW - 61_000)).toBeNull();
  });

  it.each(["ab", "x".repeat(65), "ab-c", "código", ""])("refuses %j", (code) => {
    expect(writeVoucher(code, NOW)).toBeNull();
    expect(sessionStorage.getItem("vyr.voucher")).toBeNull();
  });
});

describe("simple keys", () => {
  it("reads the theme, with anything unknown as light", () => {
    expect(readTheme()).toBe("light");
    writeTheme("system");
    expect(readTheme()).toBe("system");
    localStorage.setItem("vyr.theme", "blue");
    expect(readTheme()).toBe("light");
  });

  it("reads the transcript window only from the list", () => {
    expect(readTranscriptWindow()).toBe(30);
    localStorage.setItem("vyr.transcriptWindow", "120");
    expect(readTranscriptWindow()).toBe(120);
    localStorage.setItem("vyr.transcriptWindow", "45");
    expect(readTranscriptWindow()).toBe(30);
  });

  it("accepts only valid version strings", () => {
    for (const [stored, expected] of [
      ["1.4.0", "1.4.0"],
      ["2.0.0-beta.1", "2.0.0-beta.1"],
      ["01.4.0", null],
      ["1.4", null],
      ["1.4.0-", null],
      [`1.0.0-${"a".repeat(58)}`, `1.0.0-${"a".repeat(58)}`],
      [`1.0.0-${"a".repeat(59)}`, null],
    ] as const) {
      localStorage.setItem("vyr.lastVersion", stored);
      expect(readLastVersion(), stored).toBe(expected);
    }
  });

  it("defaults the note mode per surface", () => {
    expect(readNoteMode("overlay")).toBe("rich");
    expect(readNoteMode("page")).toBe("source");
    localStorage.setItem("vyr.noteMode.overlay", "source");
    localStorage.setItem("vyr.noteMode.page", "RICH");
    expect(readNoteMode("overlay")).toBe("source");
    expect(readNoteMode("page")).toBe("source");
  });

  it("saves meetings unless the stored value is off", () => {
    expect(readSaveMeetings("u1")).toBe(true);
    writeSaveMeetings("u1", false);
    expect(readSaveMeetings("u1")).toBe(false);
    expect(readSaveMeetings("u2")).toBe(true);
    localStorage.setItem("vyr.saveMeetings.u1", "no");
    expect(readSaveMeetings("u1")).toBe(true);
  });

  it("keeps only known tours, in their order, for the user or the guest", () => {
    localStorage.setItem("vyr.tours.u1", '["televyr","bogus","dashboard","dashboard"]');
    expect(readCompletedTours("u1")).toEqual(["dashboard", "televyr"]);
    localStorage.setItem("vyr.tours.u1", '{"dashboard":true}');
    expect(readCompletedTours("u1")).toEqual([]);
    writeCompletedTours(null, ["televyr", "session", "televyr"]);
    expect(localStorage.getItem("vyr.tours.guest")).toBe('["session","televyr"]');
  });

  it("accepts only the built-in agent or a lower-case UUID version 4 as the last agent", () => {
    for (const [stored, expected] of [
      ["vyr", "vyr"],
      ["3f2b8c1e-9a4d-4e7b-8c2f-1a2b3c4d5e6f", "3f2b8c1e-9a4d-4e7b-8c2f-1a2b3c4d5e6f"],
      ["3F2B8C1E-9A4D-4E7B-8C2F-1A2B3C4D5E6F", null],
      ["3f2b8c1e-9a4d-1e7b-8c2f-1a2b3c4d5e6f", null],
      ["3f2b8c1e-9a4d-4e7b-7c2f-1a2b3c4d5e6f", null],
      ["Vyr", null],
    ] as const) {
      localStorage.setItem("vyr.lastAgent.u1", stored);
      expect(readLastAgent("u1"), stored).toBe(expected);
    }
  });

  it("remembers and forgets the teleprompter start", () => {
    expect(readStartIn()).toBeNull();
    writeStartIn();
    expect(readStartIn()).toBe("televyr");
    clearStartIn();
    expect(readStartIn()).toBeNull();
  });
});

describe("stored shortcuts", () => {
  it("keeps string entries and announces every write", () => {
    const changed = vi.fn();
    window.addEventListener(SHORTCUTS_CHANGED_EVENT, changed);
    try {
      writeStoredShortcuts({ screenshot: "Ctrl+Shift+S" });
      expect(changed).toHaveBeenCalledTimes(1);
      expect(readStoredShortcuts()).toEqual({ screenshot: "Ctrl+Shift+S" });
    } finally {
      window.removeEventListener(SHORTCUTS_CHANGED_EVENT, changed);
    }
    localStorage.setItem("vyr.shortcuts", '{"answer":"Ctrl+Shift+Z","copyAnswer":5,"followUp":null}');
    expect(readStoredShortcuts()).toEqual({ answer: "Ctrl+Shift+Z" });
    for (const stored of ['["Ctrl+A"]', "null", "{broken"]) {
      localStorage.setItem("vyr.shortcuts", stored);
      expect(readStoredShortcuts(), stored).toBeNull();
    }
  });
});

describe("unreachable storage", () => {
  // Put the storage back before the shared clean-up touches it.
  afterEach(() => vi.restoreAllMocks());

  function seedThenBlock(block: () => void) {
    localStorage.setItem("vyr.theme", "dark");
    localStorage.setItem("vyr.teleprompter", '{"wpm":200}');
    sessionStorage.setItem("vyr.voucher", JSON.stringify({ code: "ABC", at: NOW }));
    block();
  }

  function expectDefaultsAndSilentWrites() {
    expect(readTheme()).toBe("light");
    expect(readTeleprompter()).toEqual(TELEPROMPTER_DEFAULTS);
    expect(readVoucher(NOW)).toBeNull();
    expect(readStoredShortcuts()).toBeNull();
    expect(readSaveMeetings("u1")).toBe(true);
    expect(() => {
      writeTheme("dark");
      writeTeleprompter({ wpm: 100 });
      writeStoredShortcuts({ answer: "Ctrl+Shift+Z" });
      writeVoucher("ABC", NOW);
      clearStartIn();
    }).not.toThrow();
    expect(readTheme()).toBe("light");
  }

  it("gives defaults and skips writes when touching storage throws", () => {
    seedThenBlock(() => {
      const denied = () => {
        throw new DOMException("The operation is insecure.", "SecurityError");
      };
      vi.spyOn(window, "localStorage", "get").mockImplementation(denied);
      vi.spyOn(window, "sessionStorage", "get").mockImplementation(denied);
    });
    expectDefaultsAndSilentWrites();
  });

  it("gives defaults and skips writes when every storage call throws", () => {
    seedThenBlock(() => {
      for (const method of ["getItem", "setItem", "removeItem"] as const) {
        vi.spyOn(Storage.prototype, method).mockImplementation(() => {
          throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
        });
      }
    });
    expectDefaultsAndSilentWrites();
  });
});
