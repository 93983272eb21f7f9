// The pending-work guard: parts of the page that may hold unsaved work register a check; the
// update installation and end-and-quit ask all of them, for at most 5 s, before going ahead.
//
//   const stop = registerPendingWork(() => (dirty ? "Save or discard your note first." : null));
//   const reason = await pendingWorkMessage();   // null when nothing is pending

export type PendingCheck = () => string | null | Promise<string | null>;

export const PENDING_WORK_LIMIT_MS = 5_000;
export const PENDING_WORK_TIMEOUT = "Olvarn could not check for unsaved work. Save your work, then try again.";

const checks = new Set<PendingCheck>();

export function registerPendingWork(check: PendingCheck): () => void {
  checks.add(check);
  return () => checks.delete(check);
}

/** The first registered check's message, null when none has pending work; a check that takes too long counts as pending. */
export async function pendingWorkMessage(limitMs = PENDING_WORK_LIMIT_MS): Promise<string | null> {
  const all = Promise.all(
    [...checks].map(async (check) => {
      try {
        return await check();
      } catch {
        return PENDING_WORK_TIMEOUT;
      }
    }),
  ).then((messages) => messages.find((m) => typeof m === "string" && m !== "") ?? null);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<string>((resolve) => {
    timer = setTimeout(() => resolve(PENDING_WORK_TIMEOUT), limitMs);
  });
  try {
    return await Promise.race([all, late]);
  } finally {
    clearTimeout(timer);
  }
}
