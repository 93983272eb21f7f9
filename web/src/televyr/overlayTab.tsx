// TeleVyr as the second view of the session overlay: which view shows, the play and source
// signals from the shortcuts, and the view fed from the session's chat and microphone transcript.

import { useCallback, useMemo, useState } from "react";
import { displayBinding } from "../lib/shortcuts";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { activeConversation, type ChatState } from "../overlay/chatStore";
import type { PanelMotion } from "../overlay/panelMotion";
import type { ListeningStatus } from "../overlay/listening";
import type { TranscriptTurn } from "../overlay/transcript";
import { answerList } from "./answers";
import { TeleVyrView, type SourceSignal } from "./TeleVyrView";

export type OverlayView = "assistant" | "televyr";

/** The overlay's view state; the TeleVyr view mounts the first time it shows and stays mounted. */
export function useTeleVyrTab(initialScript: string | null, onShown: () => void) {
  const [view, setViewState] = useState<OverlayView>(initialScript ? "televyr" : "assistant");
  const [mounted, setMounted] = useState(initialScript !== null);
  const [playSignal, setPlaySignal] = useState(0);
  const [sourceSignal, setSourceSignal] = useState<SourceSignal>({ count: 0, to: "keep" });
  const setView = useCallback((next: OverlayView) => {
    setViewState(next);
    if (next === "televyr") setMounted(true);
  }, []);
  useDesktopEvent("vyr:televyr-play", () => {
    onShown();
    setView("televyr");
    setPlaySignal((n) => n + 1);
  });
  useDesktopEvent("vyr:switch-view", () => setView(view === "televyr" ? "assistant" : "televyr"));
  useDesktopEvent("vyr:televyr-source", () => {
    setSourceSignal((s) => ({ count: s.count + 1, to: view === "televyr" ? "toggle" : "keep" }));
    setView("televyr");
  });
  return { view, setView, mounted, playSignal, sourceSignal };
}

const VIEW_TABS: Record<OverlayView, { icon: string; label: string }> = {
  assistant: { icon: "◆", label: "Olvarn" },
  televyr: { icon: "▤", label: "TeleVyr" },
};

/** A view tab's icon and name; on a narrow overlay only the icon shows (the name stays for readers). */
export function ViewTabText({ view }: { view: OverlayView }) {
  const { icon, label } = VIEW_TABS[view];
  return (
    <>
      <span className="tab__icon" aria-hidden="true">
        {icon}
      </span>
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
  chat: ChatState;
  status: ListeningStatus;
  turns: readonly TranscriptTurn[];
  sourceBinding: string;
}

export function OverlayTeleVyr({ active, motion, initialScript, playSignal, sourceSignal, chat, status, turns, sourceBinding }: OverlayTeleVyrProps) {
  const answerItems = useMemo(() => answerList(activeConversation(chat).exchanges), [chat]);
  const youTurns = useMemo(() => turns.filter((t) => t.speaker === "you"), [turns]);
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
      />
    </div>
  );
}
