// The TeleVyr workspace memory: what was open, where the script was read up to and how the side
// panel looked, kept in memory for the window's lifetime (never stored) and forgotten when the
// account ends. Surfaces whose backend must not remember (practice) use the defaults instead.

import { onAccountReset } from "../lib/auth";

export type Source = "script" | "answers" | "notes";

export interface WorkspaceMemory {
  note: string | null;
  script: string | null;
  position: number;
  side: "scripts" | "notes";
  expanded: { notes: string[]; scripts: string[] };
  source: Source | null;
}

const fresh = (): WorkspaceMemory => ({
  note: null,
  script: null,
  position: 0,
  side: "scripts",
  expanded: { notes: [], scripts: [] },
  source: null,
});

let memory = fresh();
onAccountReset(() => {
  memory = fresh();
});

/** The memory, or the defaults of a surface that does not remember. */
export function readMemory(remember: boolean): WorkspaceMemory {
  return remember ? { ...memory, expanded: { ...memory.expanded } } : { ...fresh(), side: "notes" };
}

export function writeMemory(remember: boolean, change: Partial<WorkspaceMemory>): void {
  if (remember) memory = { ...memory, ...change };
}

/** Forgets everything (sign-out, account deletion). */
export function clearMemory(): void {
  memory = fresh();
}
