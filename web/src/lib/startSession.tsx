// Starting a session from anywhere inside the app shell, and ending the program from a session.

import { createContext, useContext } from "react";
import { invoke, isDesktop } from "./bridge";
import type { DetectionMode } from "./agents";
import { confirmClose } from "../components/CloseQuestion";

export interface StartRequest {
  script: string | null;
}

/** The navigation state of "/session/:id". */
export interface SessionStartState {
  agent: { id: string; name: string; detectionMode: DetectionMode; transcriptWindow: number } | null;
  save: boolean;
  source: { kind: "system" } | { kind: "app"; id: string; name: string };
  script: string | null;
}

export const StartSessionContext = createContext<((script?: string) => void) | null>(null);

/** Opens the start dialog (with a script preselected when given). */
export function useStartSession(): (script?: string) => void {
  const start = useContext(StartSessionContext);
  if (!start) throw new Error("useStartSession is only available inside AppShell.");
  return start;
}

/**
 * Ends the session and quits once nothing is left unsaved: what is unsaved is written first, and
 * what cannot be is asked about (see `confirmClose`). "quitting" when the program ends, "stayed"
 * when the user kept editing, "failed" when the quit was refused.
 */
export async function endSessionAndQuit(): Promise<"quitting" | "stayed" | "failed"> {
  if (!isDesktop()) return "failed";
  if (!(await confirmClose())) return "stayed";
  try {
    await invoke("end_session_and_quit");
    return "quitting";
  } catch {
    return "failed";
  }
}

/** A new random session id. */
export function newSessionId(): string {
  return crypto.randomUUID();
}
