// The "Session controls" dialog of the overlay's menu: a short guide to the bar and the two groups
// of shortcuts with their current bindings.

import { ChevronRight } from "lucide-react";
import { useRef } from "react";
import { Modal } from "../components/Modal";
import { displayBinding, SHORTCUT_ACTIONS, type Bindings, type ShortcutGroup } from "../lib/shortcuts";

export const SESSION_GUIDE: readonly [string, string][] = [
  ["Olvarn and TeleVyr", "Switch between AI chat and your scripts and notes."],
  ["System audio and microphone", "Choose which side of the call to transcribe."],
  ["Screenshot and Send transcript", "Add screen context or ask about recent speech."],
  ["Keep on top and Hide panels", "Keep Olvarn in view or make room for your call. Drag the bottom-right grip to resize it."],
  ["More options", "Adjust opacity, question detection and the audio source."],
  ["End", "Finish the session and return to your workspace."],
];

const GROUPS: readonly [ShortcutGroup, string][] = [
  ["desktop", "Desktop, during a session"],
  ["window", "Inside the session window"],
];

/** The rows of one shortcut group: each action's label and its current binding. */
export function shortcutRows(group: ShortcutGroup, bindings: Readonly<Bindings>): [string, string][] {
  return SHORTCUT_ACTIONS.filter((a) => a.group === group).map((a) => [a.label, displayBinding(bindings[a.id] ?? a.binding)]);
}

export function SessionControlsDialog({ bindings, onClose }: { bindings: Readonly<Bindings>; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      title="Session controls"
      titleId="session-controls-title"
      className="session-controls"
      onClose={onClose}
      initialFocus={close}
      actions={
        <button type="button" ref={close} onClick={onClose}>
          Close
        </button>
      }
    >
      <p>
        Bring Olvarn forward before clicking its controls. When it is unfocused, clicks pass through to the app behind it. In{" "}
        <span className="menu-path">
          Settings
          <ChevronRight className="icon" size={14} strokeWidth={2} role="img" aria-label="then" focusable="false" />
          Keybindings
        </span>
        , choose whether the focus shortcut hides the overlay or keeps it visible when you return to your meeting.
      </p>
      <dl className="session-controls__guide">
        {SESSION_GUIDE.map(([term, text]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>{text}</dd>
          </div>
        ))}
      </dl>
      {GROUPS.map(([group, title]) => (
        <section key={group} aria-label={title}>
          <h3>{title}</h3>
          <table className="session-controls__keys">
            <tbody>
              {shortcutRows(group, bindings).map(([label, binding]) => (
                <tr key={label}>
                  <th scope="row">{label}</th>
                  <td>
                    <kbd>{binding}</kbd>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      ))}
      <p className="hint">Change shortcuts in Settings. After focusing Olvarn, you can keep the modifiers held and press another control key.</p>
    </Modal>
  );
}
