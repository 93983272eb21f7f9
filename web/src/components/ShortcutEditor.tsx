// The keybindings table of the settings page: key slots per action, a press-to-record button,
// the save and reset rules, and the focus-behaviour choice.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { frameworkFilteredMessage, invoke, isDesktop } from "../lib/bridge";
import {
  bindingFits, DEFAULT_BINDINGS, displayBinding, isDesktopAction, isDesktopBinding, isValidBinding, keyName,
  loadBindings, onBindingsChanged, saveBindings, SHORTCUT_ACTIONS, splitBinding, type Bindings, type ShortcutAction,
} from "../lib/shortcuts";
import { isRecord } from "../lib/validators";

export const DESKTOP_RULE = "Desktop shortcuts need Ctrl, Alt, or Meta plus one final key.";
const GENERIC_FAILURE = "Could not save the shortcut. Please retry.";

/** The outcome of saving one binding: the status sentence and whether it was saved. */
export async function saveBinding(bindings: Bindings, action: ShortcutAction, binding: string): Promise<{ ok: boolean; message: string; bindings: Bindings }> {
  if (!isValidBinding(binding)) return { ok: false, message: "Use two or three different keys.", bindings };
  if (isDesktopAction(action.id) && !isDesktopBinding(binding)) return { ok: false, message: DESKTOP_RULE, bindings };
  if (Object.entries(bindings).some(([id, b]) => id !== action.id && b === binding)) {
    return { ok: false, message: `${displayBinding(binding)} is already assigned to another action.`, bindings };
  }
  if (isDesktop() && isDesktopAction(action.id)) {
    try {
      await invoke("set_global_shortcut", { action: action.id, binding });
    } catch (reason) {
      return { ok: false, message: frameworkFilteredMessage(reason, GENERIC_FAILURE), bindings };
    }
  }
  const next = { ...bindings, [action.id]: binding };
  saveBindings(next);
  return { ok: true, message: `${action.label} shortcut saved.`, bindings: next };
}

const SLOT_NAMES: Record<string, string> = { ArrowLeft: "Left arrow", ArrowRight: "Right arrow", ArrowUp: "Up arrow", ArrowDown: "Down arrow" };

interface RowProps {
  action: ShortcutAction;
  binding: string;
  disabled: boolean;
  recording: string | null;
  setRecording: (id: string | null) => void;
  onSave: (binding: string) => void;
  onStatus: (text: string) => void;
}

/** A key slot's accessible name: the key it shows first, then which key of which action it is. */
export function slotName(shown: string, index: number, action: string): string {
  return `${shown}, key ${index + 1} of ${action}`;
}

function ShortcutRow({ action, binding, disabled, recording, setRecording, onSave, onStatus }: RowProps) {
  const current = splitBinding(binding) ?? splitBinding(action.binding) ?? [];
  const [slots, setSlots] = useState<(string | null)[]>(() => [current[0] ?? null, current[1] ?? null, current[2] ?? null]);
  const [slotRecording, setSlotRecording] = useState<number | null>(null);
  const held = useRef<string[]>([]);
  const pressRecording = recording === action.id;

  useEffect(() => {
    const keys = splitBinding(binding) ?? splitBinding(action.binding) ?? [];
    setSlots([keys[0] ?? null, keys[1] ?? null, keys[2] ?? null]);
  }, [binding, action.binding]);

  const candidate = slots.filter((k): k is string => k !== null).join("+");
  const canSave = bindingFits(action.id, candidate) && candidate !== binding;
  let hint: string | null = null;
  if (!canSave && candidate !== binding) hint = isDesktopAction(action.id) && isValidBinding(candidate) ? DESKTOP_RULE : "Choose two or three distinct keys.";

  const onSlotKey = (index: number, event: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (slotRecording !== index) return;
    if (event.key === "Tab") {
      setSlotRecording(null);
      return;
    }
    event.preventDefault();
    if (event.key === "Escape") {
      setSlotRecording(null);
      return;
    }
    if (event.key === "Backspace" || event.key === "Delete") {
      const rest = slots.filter((_, i) => i !== index);
      setSlots([...rest, null]);
      setSlotRecording(null);
      return;
    }
    const name = keyName(event.nativeEvent);
    if (name === null) {
      onStatus("Press one keyboard key for this slot.");
      return;
    }
    if (slots.some((k, i) => i !== index && k === name)) {
      onStatus("Use a different key in each slot.");
      return;
    }
    const next = [...slots];
    next[index] = name;
    const compact = next.filter((k) => k !== null);
    setSlots([compact[0] ?? null, compact[1] ?? null, compact[2] ?? null]);
    setSlotRecording(null);
  };

  const onPressDown = (event: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (!pressRecording) return;
    event.preventDefault();
    if (event.key === "Escape") {
      held.current = [];
      setRecording(null);
      return;
    }
    if (event.repeat) return;
    const name = keyName(event.nativeEvent);
    if (name === null) {
      onStatus("Press two or three keys together.");
      return;
    }
    if (held.current.includes(name)) return;
    if (held.current.length === 3) {
      held.current = [];
      onStatus("Use at most three keys.");
      return;
    }
    held.current = [...held.current, name];
  };

  const onPressUp = (event: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (!pressRecording || held.current.length === 0) return;
    event.preventDefault();
    const keys = held.current;
    held.current = [];
    setRecording(null);
    const combo = keys.join("+");
    if (!isValidBinding(combo)) {
      onStatus("Hold two or three different keys together.");
      return;
    }
    saveFrom(combo);
  };

  const desktopOnly = isDesktopAction(action.id) && !isDesktop();
  const off = disabled || desktopOnly;
  // A save turns the row's buttons off while it runs, and Save stays off once the keys are the
  // binding: focus, gone to the page meanwhile, comes back to the row (Save while there is still
  // something to save, else the press button that shows the binding).
  const saveButton = useRef<HTMLButtonElement>(null);
  const pressButton = useRef<HTMLButtonElement>(null);
  const landAfterSave = useRef(false);
  const saveFrom = (binding: string) => {
    landAfterSave.current = true;
    onSave(binding);
  };
  useEffect(() => {
    if (!landAfterSave.current || off) return;
    landAfterSave.current = false;
    const at = document.activeElement;
    const own = at === saveButton.current || at === pressButton.current;
    if (at !== null && at !== document.body && !(own && (at as HTMLButtonElement).disabled)) return;
    (canSave ? saveButton : pressButton).current?.focus();
  });
  return (
    <tr data-action={action.id}>
      <th scope="row">{action.label}</th>
      <td>
        <div className="slots-edit">
        <div className="slots">
          {slots.map((k, i) => {
            const shown = slotRecording === i ? "Press key…" : k === null ? "Add key" : SLOT_NAMES[k] ?? displayBinding(k);
            return (
              <button
                key={i}
                type="button"
                className="slot"
                disabled={off}
                aria-label={slotName(shown, i, action.label)}
                onClick={() => setSlotRecording(i)}
                onKeyDown={(e) => onSlotKey(i, e)}
                onBlur={() => slotRecording === i && setSlotRecording(null)}
              >
                {shown}
              </button>
            );
          })}
        </div>
        <button type="button" className="slots__save" ref={saveButton} disabled={off || !canSave} onClick={() => saveFrom(candidate)}>
          Save
        </button>
        </div>
        <span className="slots__hint">2 or 3 keys</span>
        {hint && <span className="slots__problem">{hint}</span>}
      </td>
      <td>
        <button
          type="button"
          className="press"
          ref={pressButton}
          disabled={off || (recording !== null && !pressRecording)}
          onClick={() => {
            held.current = [];
            setRecording(pressRecording ? null : action.id);
          }}
          onKeyDown={onPressDown}
          onKeyUp={onPressUp}
          onBlur={() => {
            if (pressRecording) {
              held.current = [];
              setRecording(null);
            }
          }}
        >
          <span className="press__binding">{pressRecording ? "Hold 2 or 3 keys…" : displayBinding(binding)}</span>
          <span className="press__hint">Press to change</span>
        </button>
      </td>
    </tr>
  );
}

function FocusBehaviour() {
  const [value, setValue] = useState<"hide" | "keepVisible" | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  useEffect(() => {
    invoke("get_focus_behavior").then(
      (v) => {
        if (v === "hide" || v === "keepVisible") setValue(v);
        else setStatus("Could not read the focus shortcut behavior. Please retry.");
      },
      () => setStatus("Could not read the focus shortcut behavior. Please retry."),
    );
  }, []);
  const choose = (behavior: "hide" | "keepVisible") => {
    setBusy(true);
    invoke("set_focus_behavior", { behavior })
      .then(
        () => {
          setValue(behavior);
          setStatus("Focus shortcut behavior saved.");
        },
        (reason: unknown) => setStatus(frameworkFilteredMessage(reason, "Could not save the focus shortcut behavior. Please retry.")),
      )
      .finally(() => setBusy(false));
  };
  return (
    <fieldset className="focus-behaviour">
      <legend>When returning to your meeting</legend>
      <p className="field__help">Press the focus shortcut from another app to bring Olvarn forward. Press it again to return to your meeting: hide the overlay, or leave it in place with clicks passing through.</p>
      <div className="segmented">
        {(["hide", "keepVisible"] as const).map((b) => (
          <label key={b}>
            <input type="radio" name="focus-behaviour" value={b} checked={value === b} disabled={value === null || busy} onChange={() => choose(b)} />
            {b === "hide" ? "Hide overlay" : "Keep overlay visible"}
          </label>
        ))}
      </div>
      <p role="status" className="status-line">{status}</p>
    </fieldset>
  );
}

/** Reads the native bindings of the desktop actions into local storage when they differ. */
async function syncNativeBindings(): Promise<void> {
  let native: unknown;
  try {
    native = await invoke("get_global_shortcuts");
  } catch {
    return;
  }
  if (!isRecord(native)) return;
  const loaded = loadBindings();
  const differs = SHORTCUT_ACTIONS.some((a) => isDesktopAction(a.id) && typeof native[a.id] === "string" && native[a.id] !== loaded[a.id]);
  if (!differs) return;
  const merged = { ...loaded };
  for (const a of SHORTCUT_ACTIONS) {
    const value = native[a.id];
    if (isDesktopAction(a.id) && typeof value === "string" && isDesktopBinding(value)) merged[a.id] = value;
  }
  saveBindings(merged);
}

export function ShortcutEditor() {
  const [bindings, setBindings] = useState<Bindings>(loadBindings);
  const [busy, setBusy] = useState(false);
  const [recording, setRecording] = useState<string | null>(null);
  const [status, setStatus] = useState("");

  useEffect(() => onBindingsChanged(setBindings), []);
  useEffect(() => {
    if (isDesktop()) void syncNativeBindings();
  }, []);

  const save = useCallback(
    (action: ShortcutAction, binding: string) => {
      setBusy(true);
      saveBinding(bindings, action, binding)
        .then((result) => {
          setStatus(result.message);
          setBindings(result.bindings);
        })
        .finally(() => setBusy(false));
    },
    [bindings],
  );

  const reset = async () => {
    setBusy(true);
    try {
      if (isDesktop()) await invoke("reset_global_shortcuts");
      saveBindings({ ...DEFAULT_BINDINGS });
      setBindings({ ...DEFAULT_BINDINGS });
      setStatus("Shortcuts reset to defaults.");
    } catch (reason) {
      setStatus(frameworkFilteredMessage(reason, "Could not reset the shortcuts. Please retry."));
    } finally {
      setBusy(false);
    }
  };

  const groups: [ShortcutAction["group"], string][] = [
    ["desktop", "Desktop, during a session"],
    ["window", "Inside the session window"],
  ];
  return (
    <div className="shortcut-editor">
      {isDesktop() && <FocusBehaviour />}
      {!isDesktop() && <p>Global shortcuts work in the Olvarn desktop app. You can preview the other shortcuts here.</p>}
      <div className="shortcut-editor__table">
      <table aria-label="Keybindings">
        <thead>
          <tr>
            <th scope="col">Action</th>
            <th scope="col">Edit combination</th>
            <th scope="col">Press combination</th>
          </tr>
        </thead>
        {groups.map(([group, title]) => (
          <tbody key={group}>
            <tr>
              <th colSpan={3} scope="rowgroup">{title}</th>
            </tr>
            {SHORTCUT_ACTIONS.filter((a) => a.group === group).map((a) => (
              <ShortcutRow
                key={a.id}
                action={a}
                binding={bindings[a.id] ?? a.binding}
                disabled={busy}
                recording={recording}
                setRecording={setRecording}
                onSave={(b) => save(a, b)}
                onStatus={setStatus}
              />
            ))}
          </tbody>
        ))}
      </table>
      </div>
      <button type="button" disabled={busy} onClick={() => void reset()}>Reset shortcuts</button>
      <p role="status" className="status-line">{status}</p>
    </div>
  );
}
