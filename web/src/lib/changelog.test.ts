// @vitest-environment node
import { describe, expect, it } from "vitest";
import { formatReleaseDate, notesUnderRelease, parseChangelog } from "./changelog";

// Dates are read as UTC dates: a zone fourteen hours ahead must not move them.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Pacific/Kiritimati";

const CHANGELOG = [
  "# Changelog",
  "Intro text.",
  "## [Unreleased]",
  "### Added",
  "- Not yet.",
  "## [1.2.9] - 2026-05-01",
  "### Fixed",
  "- Nine.",
  "## [1.2.10] - 2026-06-01",
  "### Added",
  "- Ten.",
  "## [1.3.0] - 2026-07-01",
  "",
  "## [1.2.1] - 2026-04-01",
  "- First listed.",
  "## [1.2.0] - 2026-03-01",
  "- Too old.",
].join("\r\n");

describe("changelog", () => {
  it("lists released, non-empty sections from 1.2.1 on, newest first", () => {
    const entries = parseChangelog(CHANGELOG);
    expect(entries.map((e) => e.version)).toEqual(["1.2.10", "1.2.9", "1.2.1"]);
    expect(entries[0]).toEqual({ version: "1.2.10", date: "2026-06-01", notes: "### Added\n- Ten." });
    expect(entries.some((e) => e.notes.includes("Not yet"))).toBe(false);
  });

  it("reads a release date as a calendar day in every time zone", () => {
    expect(new Date().getTimezoneOffset()).toBe(-840);
    expect(formatReleaseDate("2026-11-23", "en-GB")).toBe("23 November 2026");
  });

  it.each([
    ["the changelog's sections", "### Added\n\n- A.\n\n### Fixed\n\n- B.", "## Added\n\n- A.\n\n## Fixed\n\n- B."],
    ["levels below the highest keep their distance", "### Fixed\n#### Detail", "## Fixed\n### Detail"],
    ["a top level raised to the second", "# Fixed", "## Fixed"],
    ["a code fence's lines", "### Fixed\n```\n### not a heading\n```", "## Fixed\n```\n### not a heading\n```"],
    ["no heading at all", "- Only a list.\n#hashtag", "- Only a list.\n#hashtag"],
  ])("puts a release's headings one level under the release: %s", (_what, notes, raised) => {
    expect(notesUnderRelease(notes)).toBe(raised);
  });
});
