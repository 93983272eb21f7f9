// The pending-work guard: parts of the page that may hold unsaved work register a check; the
// update installation and end-and-quit ask all of them, for at most 5 s, before going ahead.
//
//   const stop = registerPendingWork(async () => !dirty, "Save the note first.");
//   const reason = await flushPendingWork();   // null when nothing is left unsaved
//
// A library document registers its guard while it is open, and keeps it after it was closed for
// as long as its text is not on disk.

/** True when nothing is left unsaved; a failure counts as unsaved. */
export type PendingCheck = () => boolean | Promise<boolean>;

export const PENDING_WORK_LIMIT_MS = 5_000;
export const UNSAVED_WORK_MESSAGE = "A note or script has changes that aren't saved. Save them, then try again.";

/** Marks the dialog that asks about unsaved work itself: it is no open window the update must wait for. */
export const PENDING_WORK_QUESTION_CLASS = "pending-work-question";

interface Guard {
  check: PendingCheck;
  message: string;
}

const guards = new Set<Guard>();

/** Adds a guard; returns its removal. */
export function registerPendingWork(check: PendingCheck, message: string = UNSAVED_WORK_MESSAGE): () => void {
  const guard = { check, message };
  guards.add(guard);
  return () => {
    guards.delete(guard);
  };
}

/**
 * Null when everything is saved, else the first message (in registration order) of a guard that
 * is not clean; when the time limit passes first, the unsaved-work sentence.
 */
export async function flushPendingWork(limitMs = PENDING_WORK_LIMIT_MS): Promise<string | null> {
  if (guards.size === 0) return null;
  const answers = [...guards].map(async ({ check, message }) => {
    try {
      return (await check()) === true ? null : message;
    } catch {
      return message;
    }
  });
  const all = Promise.all(answers).then((messages) => messages.find((m) => m !== null) ?? null);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<string>((resolve) => {
    timer = setTimeout(() => resolve(UNSAVED_WORK_MESSAGE), limitMs);
  });
  try {
    return await Promise.race([all, late]);
  } finally {
    clearTimeout(timer);
  }
}
