import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import PatchNotesPage, { PatchNotesList } from "./PatchNotesPage";

// The changelog as the project writes it: releases at the second level, their sections at the third.
vi.mock("../../../CHANGELOG.md?raw", () => ({
  default: "# Changelog\n\n## [Unreleased]\n\n### Added\n\n- Soon.\n\n## [1.5.0] - 2026-11-23\n\n### Added\n\n- A.\n\n### Fixed\n\n- B.\n\n## [1.4.2] - 2026-10-30\n\n### Fixed\n\n- C.\n",
}));

// Each heading's level, in the page's order.
const levels = (root: ParentNode) => [...root.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => Number(h.tagName[1]));

describe("patch notes page", () => {
  it("goes down its heading levels one at a time", () => {
    const { container } = render(<PatchNotesPage />);
    expect(levels(container)).toEqual([1, 2, 3, 3, 2, 3]);
  });

  it("draws a release's sections under the release's own heading, whatever level they were written at", () => {
    const notes = ["#### Fixed\n\n- One.", "# Added\n\n## Detail\n\n- Two."];
    const { container } = render(<PatchNotesList releases={notes.map((n, i) => ({ version: `1.${i}.0`, date: "2026-11-23", notes: n }))} />);
    expect(levels(container)).toEqual([2, 3, 2, 3, 4]);
  });
});
