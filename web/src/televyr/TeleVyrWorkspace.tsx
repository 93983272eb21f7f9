// The window of a session without an account: the overlay's window controls around the TeleVyr
// view, with the assistant tab shown but disabled.

import { ChevronDown, ChevronUp, Ellipsis, PhoneOff } from "lucide-react";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { IconLabel } from "../components/IconLabel";
import { isDesktop } from "../lib/bridge";
import { displayBinding } from "../lib/shortcuts";
import { endSessionAndQuit } from "../lib/startSession";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { layoutClasses, layoutFor, useElementWidth } from "../overlay/overlayLayout";
import { usePanelMotion } from "../overlay/panelMotion";
import { ResizeGrip } from "../overlay/ResizeGrip";
import { TooltipLayer } from "../overlay/Tooltips";
import { useOverlayWindow } from "../overlay/useOverlayWindow";
import { KeepOnTopButton, OverlayPanelsGate, useMenuDismiss, useShortcutBindings, useWindowControlKeys, WindowSection } from "../overlay/WindowControls";
import { focusIndicator } from "../overlay/windowFocus";
import { ViewTabs, type ViewTab } from "./overlayTab";
import { TeleVyrView } from "./TeleVyrView";
import "../overlay/overlay.css";

export interface TeleVyrWorkspaceProps {
  script: string | null;
  onEnd: () => void;
  /** The practice session: no voice follow. */
  practice?: boolean;
}

const WORKSPACE_TABS: readonly ViewTab[] = [
  { view: "assistant", tooltip: "The assistant needs an Olvarn account. Sign in to use it.", disabled: true },
  { view: "televyr", tooltip: "Open your scripts and manual notes. Play or pause the teleprompter with {televyrPlay}." },
];

function WorkspaceMenu({ children, onClose }: { children: ReactNode; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useMenuDismiss(ref, onClose);
  return (
    <div className="overlay-menu" role="dialog" aria-label="TeleVyr" ref={ref}>
      {children}
    </div>
  );
}

export function TeleVyrWorkspace({ script, onEnd, practice = false }: TeleVyrWorkspaceProps) {
  const native = isDesktop();
  const win = useOverlayWindow({ native, assistant: false, onUpdateInstalling: onEnd });
  const bindings = useShortcutBindings();
  useWindowControlKeys(win, bindings);
  const mainRef = useRef<HTMLElement>(null);
  const layout = layoutFor(useElementWidth(mainRef));
  const [collapsed, setCollapsed] = useState(false);
  const panelsButton = useRef<HTMLButtonElement>(null);
  const motion = usePanelMotion(collapsed, panelsButton);
  const [menuOpen, setMenuOpen] = useState(false);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const [playSignal, setPlaySignal] = useState(0);

  useDesktopEvent("vyr:televyr-play", () => {
    setCollapsed(false);
    setPlaySignal((n) => n + 1);
  });
  useDesktopEvent("vyr:toggle-panels", () => setCollapsed((c) => !c));
  useDesktopEvent("vyr:show-panels", () => setCollapsed(false));

  const toggleVyr = displayBinding(bindings.toggleVyr ?? "");
  const togglePanels = displayBinding(bindings.togglePanels ?? "");
  const { label: focusLabel, tooltip: focusTitle } = focusIndicator(win.windowFocused, win.focusError, toggleVyr);
  const warning =
    win.status.kind === "warning" ? `${win.status.message} Your script may appear in screen captures.` : win.controlError;

  return (
    <main
      ref={mainRef}
      className={`overlay televyr-workspace ${layoutClasses(layout)}${win.windowFocused ? " overlay--focused" : ""}`}
      role="region"
      aria-label="TeleVyr workspace"
      style={{ opacity: win.opacity / 100 }}
    >
      <h1 className="visually-hidden">TeleVyr</h1>
      <header className="overlay-bar" data-drag-region="true">
        <ViewTabs tabs={WORKSPACE_TABS} view="televyr" onSelect={() => {}} />
        <span className={`focus-state focus-state--${win.windowFocused === null ? "unknown" : win.windowFocused ? "focused" : "unfocused"}`} data-tooltip={focusTitle} data-testid="focus-state">
          {focusLabel}
        </span>
        <span className="overlay-bar__spacer" />
        <KeepOnTopButton win={win} />
        <button
          ref={panelsButton}
          type="button"
          className="bar-button"
          aria-pressed={collapsed}
          data-tooltip={collapsed ? `Show the assistant and TeleVyr panels (${togglePanels}).` : `Hide the panels to make room for your call (${togglePanels}). Listening continues.`}
          onClick={() => setCollapsed((c) => !c)}
        >
          <IconLabel icon={collapsed ? ChevronDown : ChevronUp} label={collapsed ? "Show panels" : "Hide panels"} />
        </button>
        <button type="button" className="bar-button" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
          <IconLabel icon={Ellipsis} label="More options" />
        </button>
        <button type="button" className="bar-button bar-button--end" onClick={onEnd}>
          <IconLabel icon={PhoneOff} label="End" />
        </button>
      </header>
      {menuOpen && (
        <WorkspaceMenu onClose={closeMenu}>
          <h2>TeleVyr</h2>
          <p>
            Your notes and scripts are files on this computer, and nothing in them leaves it. Answers, transcription and questions from the call
            need an Olvarn account.
          </p>
          <WindowSection win={win} bindings={bindings} />
          {native && (
            <button type="button" onClick={() => void endSessionAndQuit()}>
              Close Olvarn
            </button>
          )}
        </WorkspaceMenu>
      )}
      {warning && (
        <p className="overlay-warning" role="alert">
          {warning}
        </p>
      )}
      <OverlayPanelsGate win={win}>
        <div
          ref={motion.ref}
          className={`overlay-panels televyr-workspace__panels ${motion.className}`}
          hidden={!motion.present}
          inert={motion.inert}
          style={motion.style}
        >
          {win.windowFocused === false && <p className="hint floating-hint">{`${toggleVyr} to focus Olvarn · Clicks pass through until then`}</p>}
          <TeleVyrView active={!collapsed} initialScript={script} playSignal={playSignal} answers={false} voiceFollow={!practice} />
          {native && !collapsed && <ResizeGrip />}
        </div>
      </OverlayPanelsGate>
      <TooltipLayer root={mainRef} bindings={bindings} />
    </main>
  );
}
