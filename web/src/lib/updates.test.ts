// @vitest-environment node
import { describe, expect, it } from "vitest";
import { applyStatus, cardView, formatBytes, newUpdateMemory, normaliseStatus, progressView, statusLine, toastView, type UpdateNotice } from "./updates";

const base = { revision: 3, state: "available", currentVersion: "1.5.0", buildCommit: "ABCDEF1234", available: { version: "1.6.0", notes: "- Faster\r\n", date: 1 }, message: null, checkedAt: null };

describe("status normalisation", () => {
  it.each([
    [{ ...base, state: "available", available: undefined }, "state", "idle"],
    [{ ...base, state: "downloaded", available: { version: "01.6.0" } }, "state", "idle"],
    [{ ...base, state: "sleeping" }, "state", "disabled"],
    [{ ...base, revision: -4 }, "revision", 0],
    [{ ...base, revision: 7.9 }, "revision", 7],
    [{ ...base, buildCommit: "ABCDEF1234" }, "buildCommit", "abcdef1234"],
    [{ ...base, buildCommit: "abc" }, "buildCommit", ""],
    [{ ...base, currentVersion: "1.5" }, "currentVersion", ""],
    [{ ...base, message: "   " }, "message", null],
    [{ ...base, message: ` ${"m".repeat(600)}` }, "message", "m".repeat(500)],
  ])("%j has %s %j", (raw, field, value) => {
    expect(normaliseStatus(raw)[field as keyof ReturnType<typeof normaliseStatus>]).toEqual(value);
  });

  it("cleans release notes and caps the download at its total", () => {
    const status = normaliseStatus({ ...base, state: "downloading", available: { version: "1.6.0", notes: "a\r\nb\u0007" }, progress: { downloaded: 150, total: 100 } });
    expect(status.available?.notes).toBe("a\nb");
    expect(status.progress).toEqual({ downloaded: 100, total: 100 });
    expect(progressView(status.progress).percent).toBe(100);
  });

  it("keeps a held status over an older delivery and drops a check notice on a newer one", () => {
    const held = normaliseStatus(base);
    const notice: UpdateNotice = { from: "check", message: "Offline." };
    expect(applyStatus(held, notice, { ...base, revision: 2, state: "error" }).status.state).toBe("available");
    expect(applyStatus(held, notice, { ...base, revision: 4 }).notice).toBeNull();
    const install: UpdateNotice = { from: "install", message: "Unsaved." };
    expect(applyStatus(held, install, { ...base, revision: 4 }).notice).toEqual(install);
    expect(applyStatus(held, install, { ...base, revision: 4, state: "idle", available: null }).notice).toBeNull();
  });
});

describe("toast", () => {
  it("hides a postponed version but offers the next one", () => {
    const memory = newUpdateMemory();
    memory.dismissed.add("1.6.0");
    expect(toastView(normaliseStatus(base), null, memory).kind).toBe("none");
    const next = normaliseStatus({ ...base, available: { version: "1.6.1" } });
    expect(toastView(next, null, memory)).toEqual({ kind: "available", title: "Olvarn 1.6.1 is available", text: "It takes a minute or two, then Olvarn reopens.", action: "Update now" });
  });

  it.each([
    [{ state: "installing" }, null, false, "installing", "Installing Olvarn 1.6.0"],
    [{ state: "downloading" }, null, false, "downloading", "Downloading Olvarn 1.6.0"],
    [{ state: "available" }, { from: "install", message: "Close the note." }, false, "error", "The update hasn't started"],
    [{ state: "error" }, null, true, "error", "The update didn't finish"],
    [{ state: "error" }, null, false, "available", "Olvarn 1.6.0 is available"],
    [{ state: "downloaded" }, null, false, "downloaded", "Olvarn 1.6.0 is ready to install"],
    [{ state: "disabled" }, null, true, "none", ""],
  ] as const)("%j with notice %j (acted %s) shows %s", (change, notice, acted, kind, title) => {
    const memory = newUpdateMemory();
    memory.acted = acted;
    const view = toastView(normaliseStatus({ ...base, ...change }), notice as UpdateNotice | null, memory);
    expect([view.kind, view.title]).toEqual([kind, title]);
  });

  it("offers no retry for an update that cannot run on this computer", () => {
    const memory = newUpdateMemory();
    memory.acted = true;
    const message = "This update can't run on this computer, so Olvarn kept the version you have.";
    const refused = normaliseStatus({ ...base, state: "error", message, retry: false });
    expect(toastView(refused, null, memory)).toEqual({ kind: "error", title: "The update didn't finish", text: message, action: "Close" });
    expect(cardView(refused, null)).toEqual({ kind: "error", text: message, line: null, action: null });
    const failed = normaliseStatus({ ...base, state: "error", message: "Olvarn couldn't start the installer." });
    expect(toastView(failed, null, memory).action).toBe("Try again");
    expect(cardView(failed, null)?.action).toBe("Try again");
  });

  it("says once that the program was updated", () => {
    const memory = newUpdateMemory();
    memory.updatedTo = "1.5.1";
    const idle = normaliseStatus({ ...base, state: "idle", available: null, currentVersion: "1.5.1" });
    expect(toastView(idle, null, memory)).toEqual({ kind: "updated", title: "Updated to Olvarn 1.5.1", text: null, action: "Close" });
    memory.updatedClosed = true;
    expect(toastView(idle, null, memory).kind).toBe("none");
  });
});

describe("card and status line", () => {
  it("words the card by state", () => {
    expect(cardView(normaliseStatus(base), null)?.text).toBe("Version 1.6.0 is available. You have 1.5.0. Updating takes a minute or two, then Olvarn reopens.");
    expect(cardView(normaliseStatus({ ...base, state: "upToDate", available: null }), null)).toBeNull();
  });

  it.each([
    [{ state: "disabled" }, "Updates are off in this build."],
    [{ state: "error", available: null }, "Couldn't check for updates. Check your connection and try again."],
    [{ state: "downloading", available: null }, "Downloading the update…"],
    [{ state: "downloaded" }, "Version 1.6.0 is downloaded and ready to install."],
  ])("%j reads %j", (change, line) => {
    expect(statusLine(normaliseStatus({ ...base, ...change }), null)).toBe(line);
  });

  it("says nothing before the first status", () => {
    expect(statusLine({ ...normaliseStatus(base), revision: -1 }, null)).toBeNull();
  });
});

describe("sizes", () => {
  it.each([
    [0, "0 KB"],
    [100, "1 KB"],
    [1_048_575, "1023 KB"],
    [5 * 1_048_576, "5.0 MB"],
    [150 * 1_048_576, "150 MB"],
    [2.5 * 1_073_741_824, "2.5 GB"],
  ])("%i bytes read %j", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("shows an unknown total as an indeterminate bar", () => {
    expect(progressView({ downloaded: 2048, total: null })).toEqual({ percent: null, text: "2 KB downloaded" });
    expect(progressView(null)).toEqual({ percent: null, text: "0 KB downloaded" });
  });
});
