// The overlay's panels and dialogs: whether the panels are collapsed, the menu and the end dialog,
// the transcript column (hidden or shown, its tab and its width) and the collapse motion. The
// tutorial's hints and the desktop's "vyr:toggle-panels" and "vyr:show-panels" events drive it too.
//
// Usage:
//   const panels = usePanels(practice?.ui);
//   <button ref={panels.panelsButton} onClick={panels.toggle}>…</button>

import { useCallback, useEffect, useRef, useState } from "react";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import type { WidthRange } from "./ColumnSplitter";
import { usePanelMotion } from "./panelMotion";

/** What the current tutorial step wants shown. */
export interface OverlayHints {
  view?: "assistant" | "televyr";
  tab?: "transcript" | "insights";
  menuOpen?: boolean;
}

export type TranscriptTab = "transcript" | "insights";

/** The transcript column's width in percent of the panels. */
export const TRANSCRIPT_RANGE: WidthRange = { min: 20, max: 60, initial: 30 };

export function usePanels(hints: OverlayHints | undefined) {
  const [collapsed, setCollapsed] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [endOpen, setEndOpen] = useState(false);
  const [transcriptHidden, setTranscriptHidden] = useState(true);
  const [transcriptTab, setTranscriptTab] = useState<TranscriptTab>("transcript");
  const [transcriptWidth, setTranscriptWidth] = useState(TRANSCRIPT_RANGE.initial);
  const endButton = useRef<HTMLButtonElement>(null);
  const panelsButton = useRef<HTMLButtonElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const motion = usePanelMotion(collapsed, panelsButton);

  useEffect(() => {
    if (!hints) return;
    if (hints.tab !== undefined) {
      setCollapsed(false);
      setTranscriptHidden(false);
      setTranscriptTab(hints.tab);
    }
    if (hints.menuOpen !== undefined) setMenuOpen(hints.menuOpen);
  }, [hints]);

  const expand = useCallback(() => setCollapsed(false), []);
  const toggle = useCallback(() => setCollapsed((c) => !c), []);
  useDesktopEvent("vyr:toggle-panels", toggle);
  useDesktopEvent("vyr:show-panels", expand);

  /** Closes the menu; focus that was in it (or fell to the page) goes back to its button. */
  const closeMenu = useCallback(() => {
    setMenuOpen(false);
    const at = document.activeElement;
    if (at === null || at === document.body || at.closest(".overlay-menu")) menuButton.current?.focus();
  }, []);
  /** Closes the end dialog and gives the focus back to its button. */
  const closeEnd = () => {
    setEndOpen(false);
    endButton.current?.focus();
  };

  return {
    collapsed,
    expand,
    toggle,
    motion,
    panelsButton,
    menuOpen,
    setMenuOpen,
    menuButton,
    closeMenu,
    endOpen,
    openEnd: () => setEndOpen(true),
    cancelEnd: () => setEndOpen(false),
    closeEnd,
    endButton,
    transcriptHidden,
    setTranscriptHidden,
    transcriptTab,
    setTranscriptTab,
    transcriptWidth,
    setTranscriptWidth,
  };
}

export type Panels = ReturnType<typeof usePanels>;
