// The rules of guided tours and tutorials: what a step shows, where a tour goes when a target
// never appears, when a practice step is complete, which tutorials a user may take, and the
// stored record of completed tours.

import type { Placement } from "react-joyride";
import type { OverlayHints } from "../overlay/usePanels";
import { readCompletedTours, writeCompletedTours, type TourId } from "../lib/storage";
import { isRecord } from "../lib/validators";
import type { PracticeBeat, PracticeProgress } from "./practiceEngine";

export interface TourStep {
  id: string;
  /** A selector, or "body" for a centred step. */
  target: string;
  title: string;
  body: string;
  placement?: Placement | "auto" | "center";
  /** Tells what to do; shown under the body. */
  waitFor?: string;
  /** Whether the step is complete: the practice progress now and when the step began. */
  done?: (now: PracticeProgress, atStart: PracticeProgress) => boolean;
  /** Sent to the practice engine when the step is entered. */
  enter?: PracticeBeat;
  ui?: OverlayHints;
  interactive?: boolean;
  waitMs?: number;
  spotlight?: string;
  spotlightPadding?: number;
  primary?: string;
  onPrimary?: () => void;
  secondary?: string;
  onSecondary?: () => void;
}

export type TourEnd = "done" | "skipped";
export type TourDirection = "forward" | "backward";

export const DEFAULT_WAIT_MS = 1500;

/** Whether the step's target may be used: as given, else only when the step asks for something. */
export function isInteractive(step: TourStep): boolean {
  return step.interactive ?? step.waitFor !== undefined;
}

export function waitMsOf(step: TourStep): number {
  return step.waitMs ?? DEFAULT_WAIT_MS;
}

export interface TooltipView {
  count: string;
  skip: boolean;
  back: boolean;
  secondary: string | null;
  primary: string;
}

/** What the tooltip of step `index` of `total` shows around the title and body. */
export function tooltipView(step: TourStep, index: number, total: number): TooltipView {
  const last = index >= total - 1;
  return {
    count: `${index + 1} of ${total}`,
    skip: !last,
    back: index > 0,
    secondary: last && step.secondary !== undefined ? step.secondary : null,
    primary: step.primary ?? (last ? "Done" : "Next"),
  };
}

export type TourMove = { kind: "go"; index: number } | { kind: "end"; how: TourEnd };

/** Where the tour goes from `index` in `direction`: past the last step it ends as done. */
export function moveFrom(index: number, direction: TourDirection, total: number): TourMove {
  if (direction === "backward") return index > 0 ? { kind: "go", index: index - 1 } : { kind: "go", index: Math.min(1, total - 1) };
  return index + 1 >= total ? { kind: "end", how: "done" } : { kind: "go", index: index + 1 };
}

/** Whether a practice step advances on this progress change. */
export function stepComplete(step: TourStep | undefined, now: PracticeProgress, atStart: PracticeProgress): boolean {
  return step?.done?.(now, atStart) ?? false;
}

// ---- Completed tours ----

/** Records a completed tour for the user (null: the guest). */
export function markTourDone(userId: string | null, tour: TourId): void {
  const done = readCompletedTours(userId);
  if (!done.includes(tour)) writeCompletedTours(userId, [...done, tour]);
}

export function readToursDone(userId: string | null): ReadonlySet<TourId> {
  return new Set(readCompletedTours(userId));
}

/** Accounts made on or after this day get the dashboard tour by themselves. */
export const DASHBOARD_TOUR_FROM = Date.UTC(2026, 8, 28);

export function shouldRunDashboardTour(done: ReadonlySet<TourId>, createdAt: string | null): boolean {
  if (done.has("dashboard")) return false;
  const created = createdAt !== null ? Date.parse(createdAt) : NaN;
  return Number.isFinite(created) && created >= DASHBOARD_TOUR_FROM;
}

const RETURN_PATHS = ["/dashboard", "/tutorials", "/notes", "/scripts"];

/** Where a tutorial returns to: the navigation state's `from` when it is one of the known pages. */
export function returnPath(state: unknown): string {
  const from = isRecord(state) ? state.from : undefined;
  return typeof from === "string" && RETURN_PATHS.includes(from) ? from : "/tutorials";
}

// ---- Tutorials ----

export interface Tutorial {
  id: "session" | "custom-agent" | "televyr";
  title: string;
  description: string;
  minutes: number;
  path: string;
  needsAccount: boolean;
}

export const TUTORIALS: readonly Tutorial[] = [
  {
    id: "session",
    title: "Inside the session",
    description: "A practice call in the overlay: transcription, a question from the call, suggested answers and every control around them.",
    minutes: 3,
    path: "/tutorial/session",
    needsAccount: true,
  },
  {
    id: "custom-agent",
    title: "Creating a custom agent",
    description: "Make an agent from a template, shape its instructions and settings, try it, then use it on a practice call.",
    minutes: 3,
    path: "/tutorials/agents",
    needsAccount: true,
  },
  {
    id: "televyr",
    title: "TeleVyr",
    description: "The teleprompter and notes in an overlay on top of your other apps, with a sample script: play, speed, editing and your notes beside it.",
    minutes: 2,
    path: "/tutorial/televyr",
    needsAccount: false,
  },
];

export function tutorialsFor(signedIn: boolean): Tutorial[] {
  return TUTORIALS.filter((t) => signedIn || !t.needsAccount);
}

/** Steps before this index belong to the agents list, the rest to an agent's page. */
export const AGENT_PAGE_FROM = 4;

/** The agent tutorial's step once the page is known: an agent page opened early jumps ahead. */
export function agentTutorialIndex(index: number, onAgentPage: boolean): number {
  return onAgentPage && index < AGENT_PAGE_FROM ? AGENT_PAGE_FROM : index;
}

/** Whether the runner shows: only when the current step's page is the one open. */
export function agentStepOnPage(index: number, onAgentPage: boolean): boolean {
  return index >= AGENT_PAGE_FROM === onAgentPage;
}
