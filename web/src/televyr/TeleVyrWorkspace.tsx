// The window of a session without an account: the overlay's window controls around the TeleVyr
// view, with the assistant tab shown but disabled.

import { useState } from "react";
import { isDesktop } from "../lib/bridge";
import { endSessionAndQuit } from "../lib/startSession";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { MAX_OPACITY, MIN_OPACITY, useOverlayWindow } from "../overlay/useOverlayWindow";
import { focusIndicator } from "../overlay/windowFocus";
import { TeleVyrView } from "./TeleVyrView";

export interface TeleVyrWorkspaceProps {
  script: string | null;
  onEnd: () => void;
  /** The practice session: no voice follow. */
  practice?: boolean;
}

export function TeleVyrWorkspace({ script, onEnd, practice = false }: TeleVyrWorkspaceProps) {
  const native = isDesktop();
  const win = useOverlayWindow({ native, assistant: false, onUpdateInstalling: onEnd });
  const [collapsed, setCollapsed] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [playSignal, setPlaySignal] = useState(0);

  useDesktopEvent("vyr:televyr-play", () => {
    setCollapsed(false);
    setPlaySignal((n) => n + 1);
  });
  useDesktopEvent("vyr:toggle-panels", () => setCollapsed((c) => !c));
  useDesktopEvent("vyr:show-panels", () => setCollapsed(false));

  const focusLabel = focusIndicator(win.windowFocused, win.focusError, "").label;
  const warning =
    win.status.kind === "warning" ? `${win.status.message} Your script may appear in screen captures.` : win.controlError;

  return (
    <main className="overlay televyr-workspace" role="region" aria-label="TeleVyr workspace" style={{ opacity: win.opacity / 100 }}>
      <header className="overlay-bar" data-drag-region="true">
        <div role="tablist" aria-label="Views">
          <button type="button" role="tab" aria-selected="false" aria-disabled="true" disabled title="The assistant needs a Olvarn account. Sign in to use it.">
            Olvarn
          </button>
          <button type="button" role="tab" aria-selected="true">TeleVyr</button>
        </div>
        <span className="focus-state" data-testid="focus-state">{focusLabel}</span>
        <button type="button" aria-pressed={collapsed} onClick={() => setCollapsed((c) => !c)}>
          {collapsed ? "Show panels" : "Hide panels"}
        </button>
        <button type="button" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>More options</button>
        <button type="button" onClick={onEnd}>End</button>
      </header>
      {menuOpen && (
        <div className="overlay-menu" role="dialog" aria-label="TeleVyr">
          <h2>TeleVyr</h2>
          <p>
            Your notes and scripts are files on this computer, and nothing in them leaves it. Answers, transcription and questions from the call
            need a Olvarn account.
          </p>
          <div className="overlay-menu__row">
            <span>Opacity {win.opacity}%</span>
            <button type="button" disabled={!native || win.opacity <= MIN_OPACITY} onClick={() => void win.setOpacity(win.opacity - 5)}>−</button>
            <button type="button" disabled={!native || win.opacity >= MAX_OPACITY} onClick={() => void win.setOpacity(win.opacity + 5)}>+</button>
            <button type="button" aria-pressed={win.pinned} disabled={!native || win.pinPending} onClick={() => void win.togglePinned()}>
              {win.pinned ? "Unpin" : "Pin on top"}
            </button>
          </div>
          {native && <button type="button" onClick={() => void endSessionAndQuit()}>Close Olvarn</button>}
        </div>
      )}
      {warning && <p className="overlay-warning" role="alert">{warning}</p>}
      <div className="overlay-panels" hidden={collapsed}>
        <TeleVyrView active={!collapsed} initialScript={script} playSignal={playSignal} answers={false} voiceFollow={!practice} />
      </div>
    </main>
  );
}
