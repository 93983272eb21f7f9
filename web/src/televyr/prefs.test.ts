import { describe, expect, it } from "vitest";
import { mergePrefs, readPrefs, scrollSpeed, stepSize, timeLeft } from "./prefs";

describe("reading preferences and rules", () => {
  it.each([
    [{ size: 30 }, 32], [{ size: 22 }, 20], [{ size: 41 }, 38], [{ size: 35 }, 32], [{ size: 26 }, 24], [{ size: 999 }, 60],
  ])("reads the stored size %j as %d", (stored, size) => {
    localStorage.setItem("vyr.teleprompter", JSON.stringify(stored));
    expect(readPrefs().size).toBe(size);
  });

  it.each([[255, 240], [134, 130], [5, 20], [145, 150]])("reads the stored wpm %d as %d", (wpm, expected) => {
    localStorage.setItem("vyr.teleprompter", JSON.stringify({ wpm }));
    expect(readPrefs().wpm).toBe(expected);
  });

  it("gives defaults for unreadable or mistyped values", () => {
    localStorage.setItem("vyr.teleprompter", "[1,2]");
    expect(readPrefs()).toEqual({ wpm: 140, size: 32, voiceFollow: false, split: true });
    localStorage.setItem("vyr.teleprompter", '{"wpm":"fast","voiceFollow":1,"split":false}');
    expect(readPrefs()).toEqual({ wpm: 140, size: 32, voiceFollow: false, split: false });
  });

  it("merges a change and writes all four fields, only when remembering", () => {
    mergePrefs({ wpm: 157 });
    expect(JSON.parse(localStorage.getItem("vyr.teleprompter") ?? "null")).toEqual({ wpm: 160, size: 32, voiceFollow: false, split: true });
    expect(mergePrefs({ size: 60 }, false).size).toBe(60);
    expect(readPrefs().size).toBe(32);
  });

  it.each([
    [1000, 0.3, 140, "About 5 min left"],
    [240, 100 / 240 > 0 ? 1 - 100 / 240 : 0, 140, "Under a minute left"],
    [1000, 1, 140, ""],
    [1000, 0, 0, ""],
    [1000, -2, 100, "About 10 min left"],
  ])("timeLeft(%d words, %d, %d wpm) is %j", (words, position, wpm, text) => {
    expect(timeLeft(words, position, wpm)).toBe(text);
  });

  it("scrolls so that the whole height passes in words / wpm minutes", () => {
    expect(scrollSpeed(120, 600, 3000)).toBe(10);
    expect(scrollSpeed(120, 0, 3000)).toBe(0);
    expect(scrollSpeed(120, 10, 0)).toBe(0);
  });

  it.each([[32, 1, 38], [32, -1, 28], [30, 1, 38], [30, -1, 28], [60, 1, 60], [20, -1, 20], [99, -1, 52]] as const)(
    "stepSize(%d, %d) is %d",
    (size, direction, expected) => expect(stepSize(size, direction)).toBe(expected),
  );
});
