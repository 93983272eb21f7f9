// Starting a session from anywhere inside the app shell, and ending the program from a session.

import { createContext, useContext } from "react";
import { invoke, isDesktop } from "./bridge";
import { flushPendingWork } from "./pendingWork";

export interface StartRequest {
  script: string | null;
}

/** The navigation state of "/session/:id". */
export interface SessionStartState {
  agent: { id: string; name: string; detectionMode: string; transcriptWindow: number } | null;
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

/** Ends the session and quits, unless work is unsaved; true when the program is quitting. */
export async function endSessionAndQuit(): Promise<boolean> {
  if (!isDesktop()) return false;
  if ((await flushPendingWork()) !== null) return false;
  try {
    await invoke("end_session_and_quit");
    return true;
  } catch {
    return false;
  }
}

/** A new random session id. */
export function newSessionId(): string {
  return crypto.randomUUID();
}
