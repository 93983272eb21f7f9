// The practice session's library: the sample notes and scripts, kept in memory with the same
// members and replies as the desktop library, so the library surfaces work on it unchanged.
// Nothing is written to disk and the teleprompter keeps no workspace memory of it. It is the
// library's memory backend, answering with the practice session's sentences and checking that
// names are Markdown.

import type { LibraryBackend } from "../library/backend";
import { createMemoryBackend } from "../library/memoryBackend";
import type { LibraryKind } from "../library/names";

/** The library backend the practice session's surfaces reach, in place of the desktop one. */
export type PracticeLibrary = LibraryBackend;

export const NOT_MARKDOWN = "Notes and scripts are Markdown files. End the name with .md.";
export const NAME_TAKEN = "Something with that name is already here. Choose another name.";
export const NOT_FOUND = "This file can't be found. It may have been moved or deleted.";
export const NO_IMAGES = "Images can't be added to practice notes.";

export const PRACTICE_SCRIPT_PATH = "Practice scripts/Rollout call opening.md";

const SAMPLE_FILES: Record<LibraryKind, Record<string, string>> = {
  scripts: {
    [PRACTICE_SCRIPT_PATH]:
      "# Rollout call opening\n\nThanks for joining. Today I'd like to walk you through the rollout and agree on the next steps.\n\n" +
      "## The pilot\n\nWe start with a pilot group of five people in January. They use it in their real calls for two weeks and tell us what gets in the way.\n\n" +
      "## Onboarding\n\nThe kickoff takes an hour. After it, two short training sessions bring the rest of the team along, so everyone is set up by the end of week two.\n\n" +
      "## What we need from you\n\nA contact for the pilot group, the dates that work for the training sessions, and a list of the tools your team uses today.\n",
  },
  notes: {
    "Practice notes/Call checklist.md":
      "# Call checklist\n\n- [ ] Read the last meeting's notes\n- [ ] Open the agenda\n- [ ] Turn on system audio and the microphone\n- [ ] Write down the questions you couldn't answer\n",
    "Practice notes/Follow-ups/Questions to ask.md":
      "# Questions to ask\n\n1. Who is in the pilot group?\n2. Which dates work for the training sessions?\n3. What would make the rollout a success for you?\n",
  },
};

export function createPracticeLibrary(now: () => number = Date.now): PracticeLibrary {
  return createMemoryBackend(SAMPLE_FILES, {
    remember: false,
    folders: { notes: "Practice notes", scripts: "Practice scripts" },
    gone: NOT_FOUND,
    taken: NAME_TAKEN,
    notMarkdown: NOT_MARKDOWN,
    noImages: NO_IMAGES,
    now,
  });
}
