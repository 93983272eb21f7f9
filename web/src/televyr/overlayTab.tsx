// TeleVyr as the second view of the session overlay: which view shows, the play and source
// signals from the shortcuts, and the view fed from the session's chat and microphone transcript.

import { ScrollText, Sparkles, type LucideIcon } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { displayBinding } from "../lib/shortcuts";
import { sameItems, useStoreSelector, type Store } from "../lib/store";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { activeConversation } from "../overlay/chatStore";
import { type ChatState } from "../overlay/chatModel";
import type { PanelMotion } from "../overlay/panelMotion";
import type { ListeningStatus } from "../overlay/listening";
import type { TranscriptTurn } from "../overlay/transcript";
import { answerList } from "./answers";
import type { Source } from "./memory";
import { TeleVyrView, type SourceSignal } from "./TeleVyrView";

export type OverlayView = "assistant" | "televyr";

export interface TeleVyrTabEvents {
  /** The panels are collapsed: TeleVyr is not on screen even when its view is chosen. */
  collapsed: boolean;
  /** Every view shortcut brings the panels back. */
  onExpand: () => void;
  /** The play shortcut also clears what covers the teleprompter. */
  onPlay: () => void;
}

/**
 * The overlay's view state; the TeleVyr view mounts the first time it shows and stays mounted.
 * The play, switch and source shortcuts each expand the panels first.
 */
export function useTeleVyrTab(initialScript: string | null, events: TeleVyrTabEvents) {
  const [view, setViewState] = useState<OverlayView>(initialScript ? "televyr" : "assistant");
  const [mounted, setMounted] = useState(initialScript !== null);
  const [playSignal, setPlaySignal] = useState(0);
  const [sourceSignal, setSourceSignal] = useState<SourceSignal>({ count: 0, to: "keep" });
  const setView = useCallback((next: OverlayView) => {
    setViewState(next);
    if (next === "televyr") setMounted(true);
  }, []);
  useDesktopEvent("vyr:televyr-play", () => {
    events.onExpand();
    events.onPlay();
    setView("televyr");
    setPlaySignal((n) => n + 1);
  });
  useDesktopEvent("vyr:switch-view", () => {
    events.onExpand();
    setView(view === "televyr" ? "assistant" : "televyr");
  });
  useDesktopEvent("vyr:televyr-source", () => {
    // The source flips only when the user could see which one TeleVyr was showing.
    const shown = view === "televyr" && !events.collapsed;
    events.onExpand();
    setSourceSignal((s) => ({ count: s.count + 1, to: shown ? "toggle" : "keep" }));
    setView("televyr");
  });
  return { view, setView, mounted, playSignal, sourceSignal };
}

/**
 * Calls `onArrival` after a render that brought ids not seen before in `ids`; the first render only
 * learns what is there. The ids are compared as one text, so a new list with the same ids on each
 * render changes nothing, and an arrival sets no state of its own.
 */
function useArrivals(ids: readonly string[], onArrival: () => void): void {
  const known = useRef<Set<string> | null>(null);
  const arrived = useRef(onArrival);
  useLayoutEffect(() => {
    arrived.current = onArrival;
  });
  const key = ids.join("\n");
  useEffect(() => {
    const now = key === "" ? [] : key.split("\n");
    if (known.current === null) {
      known.current = new Set(now);
      return;
    }
    let added = false;
    for (const id of now) {
      if (known.current.has(id)) continue;
      known.current.add(id);
      added = true;
    }
    if (added) arrived.current();
  }, [key]);
}

export interface AssistantWaitingInput {
  view: OverlayView;
  collapsed: boolean;
  /** Which source the TeleVyr view shows. */
  televyrSource: Source | null;
  vyrIds: readonly string[];
  /** Exchanges of the active conversation that have an answer. */
  answeredIds: readonly string[];
}

/**
 * The Olvarn tab's waiting hint: a card that arrived while another view showed, cleared once the
 * assistant view shows; else a new answer that arrived while no answer surface was on screen,
 * cleared once one is.
 */
export function useAssistantWaiting({ view, collapsed, televyrSource, vyrIds, answeredIds }: AssistantWaitingInput): string | null {
  const [question, setQuestion] = useState(false);
  const [answer, setAnswer] = useState(false);
  const answersVisible = !collapsed && (view === "assistant" || televyrSource === "answers");
  // Only a new arrival raises the hint, not a later change of view.
  useArrivals(vyrIds, () => {
    if (view !== "assistant") setQuestion(true);
  });
  useArrivals(answeredIds, () => {
    if (!answersVisible) setAnswer(true);
  });
  useEffect(() => {
    if (view === "assistant") setQuestion(false);
  }, [view]);
  useEffect(() => {
    if (answersVisible) setAnswer(false);
  }, [answersVisible]);
  return question ? "A question from the call is waiting." : answer ? "A new answer is waiting." : null;
}

export interface ViewTab {
  view: OverlayView;
  tooltip: string;
  /** The hidden hint of the tab's waiting dot. */
  waiting?: string | null;
  /** A disabled tab stays focusable so that its tooltip can say why. */
  disabled?: boolean;
}

const NAV_KEYS = new Set(["ArrowLeft", "ArrowRight", "Home", "End"]);

/**
 * The view to pick for a navigation key on the tab list: Arrow Left and Right cycle the enabled
 * tabs, Home and End pick the first and the last. Null when the key is not one of those, when a
 * modifier is held or when no tab is enabled.
 */
export function viewForKey(
  e: Pick<KeyboardEvent, "key" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey">,
  tabs: readonly ViewTab[],
  from: OverlayView,
): OverlayView | null {
  if (!NAV_KEYS.has(e.key) || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  const enabled = tabs.filter((t) => !t.disabled).map((t) => t.view);
  if (enabled.length === 0) return null;
  if (e.key === "Home") return enabled[0]!;
  if (e.key === "End") return enabled[enabled.length - 1]!;
  const at = enabled.indexOf(from);
  const step = e.key === "ArrowRight" ? 1 : -1;
  if (at < 0) return step > 0 ? enabled[0]! : enabled[enabled.length - 1]!;
  return enabled[(at + step + enabled.length) % enabled.length]!;
}

/** The bar's view tabs, with keyboard navigation between the enabled ones. */
export function ViewTabs({ tabs, view, onSelect, tour }: { tabs: readonly ViewTab[]; view: OverlayView; onSelect: (view: OverlayView) => void; tour?: string }) {
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const focused = (e.target as HTMLElement).closest<HTMLElement>("[data-view]")?.dataset.view as OverlayView | undefined;
    const next = viewForKey(e, tabs, focused ?? view);
    if (next === null) return;
    e.preventDefault();
    onSelect(next);
    e.currentTarget.querySelector<HTMLElement>(`[data-view="${next}"]`)?.focus();
  };
  return (
    <div role="tablist" aria-label="Views" className="view-tabs segmented" data-tour={tour} onKeyDown={onKeyDown}>
      {tabs.map((tab) => (
        <button
          key={tab.view}
          type="button"
          role="tab"
          data-view={tab.view}
          aria-selected={view === tab.view}
          aria-disabled={tab.disabled || undefined}
          data-tooltip={tab.tooltip}
          onClick={tab.disabled ? undefined : () => onSelect(tab.view)}
        >
          <ViewTabText view={tab.view} />
          {tab.waiting && (
            <span className="televyr__dot">
              <span className="visually-hidden">{tab.waiting}</span>
            </span>
          )}
        </button>
      ))}
    </div>
  );
}

const VIEW_TABS: Record<OverlayView, { icon: LucideIcon; label: string }> = {
  assistant: { icon: Sparkles, label: "Olvarn" },
  televyr: { icon: ScrollText, label: "TeleVyr" },
};

/** A view tab's icon and name; on a narrow overlay only the icon shows (the name stays for readers). */
export function ViewTabText({ view }: { view: OverlayView }) {
  const { icon: Icon, label } = VIEW_TABS[view];
  return (
    <>
      <Icon className="icon tab__icon" size={14} aria-hidden="true" focusable="false" />
      <span className="tab__label">{label}</span>
    </>
  );
}

export interface OverlayTeleVyrProps {
  active: boolean;
  /** The panels' motion while this view is the one shown, else null. */
  motion: PanelMotion | null;
  initialScript: string | null;
  playSignal: number;
  sourceSignal: SourceSignal;
  chat: Store<ChatState>;
  status: ListeningStatus;
  /** The live transcript: what the user says moves the teleprompter. */
  transcript: Store<readonly TranscriptTurn[]>;
  sourceBinding: string;
  onSourceChange: (source: Source) => void;
}

// The user's own lines, kept as the same list while they are the same lines, so that the other
// side's words do not render the teleprompter; and the active conversation's exchanges.
const youTurnsOf = (turns: readonly TranscriptTurn[]) => turns.filter((t) => t.speaker === "you");
const activeExchangesOf = (chat: ChatState) => activeConversation(chat).exchanges;

export function OverlayTeleVyr({ active, motion, initialScript, playSignal, sourceSignal, chat, status, transcript, sourceBinding, onSourceChange }: OverlayTeleVyrProps) {
  const exchanges = useStoreSelector(chat, activeExchangesOf);
  const answerItems = useMemo(() => answerList(exchanges), [exchanges]);
  const youTurns = useStoreSelector(transcript, youTurnsOf, sameItems);
  const spoken = useMemo(
    () => ({ micOn: status.transcribe.you, streaming: status.channels.you.state === "streaming", turns: youTurns }),
    [status.transcribe.you, status.channels.you.state, youTurns],
  );
  return (
    <div
      ref={motion?.ref}
      className={`overlay-panels overlay-panels--televyr ${motion?.className ?? ""}`}
      hidden={!(motion?.present ?? false)}
      inert={motion?.inert ?? false}
      style={motion?.style}
    >
      <TeleVyrView
        active={active}
        initialScript={initialScript}
        playSignal={playSignal}
        sourceSignal={sourceSignal}
        answers
        answerItems={answerItems}
        voiceFollow
        spoken={spoken}
        sourceKeys={displayBinding(sourceBinding)}
        onSourceChange={onSourceChange}
      />
    </div>
  );
}
