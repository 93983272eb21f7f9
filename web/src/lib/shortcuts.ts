// Keyboard bindings: the twenty-one actions, their defaults, the stored bindings with their
// fall-backs, the pressed-key tracker and the matcher.
//
//   const bindings = loadBindings();
//   const stop = trackPressedKeys();
//   window.addEventListener("keydown", (e) => { if (matchesShortcut(e, bindings.answer)) answer(); });
//
// Nine desktop actions are also registered natively as system-wide shortcuts, so they need a
// modifier and a final key that is safe to register globally.

import { readStoredShortcuts, SHORTCUTS_CHANGED_EVENT, writeStoredShortcuts } from "./storage";

export type ShortcutGroup = "desktop" | "window";

export interface ShortcutAction {
  id: string;
  group: ShortcutGroup;
  label: string;
  binding: string;
}

export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = [
  { id: "toggleVyr", group: "desktop", label: "Focus Olvarn / return to meeting", binding: "Ctrl+Shift+Space" },
  { id: "screenshot", group: "desktop", label: "Add screenshot", binding: "Ctrl+Shift+X" },
  { id: "sendTranscript", group: "desktop", label: "Send transcript", binding: "Ctrl+Shift+L" },
  { id: "televyrPlay", group: "desktop", label: "Play or pause the teleprompter", binding: "Ctrl+Shift+U" },
  { id: "copyAnswer", group: "desktop", label: "Copy the latest answer", binding: "Ctrl+Shift+C" },
  { id: "followUp", group: "desktop", label: "Follow up on the latest answer", binding: "Ctrl+Shift+V" },
  { id: "switchView", group: "desktop", label: "Switch between Olvarn and TeleVyr", binding: "Ctrl+Shift+Comma" },
  { id: "televyrSource", group: "desktop", label: "Switch TeleVyr between Script and Answers", binding: "Ctrl+Shift+Period" },
  { id: "togglePanels", group: "desktop", label: "Show or hide the Olvarn and TeleVyr panels", binding: "Ctrl+Shift+A" },
  { id: "answer", group: "window", label: "Suggest an answer", binding: "Ctrl+Shift+Z" },
  { id: "focusComposer", group: "window", label: "Focus message", binding: "Ctrl+Shift+Enter" },
  { id: "opacityDown", group: "window", label: "Lower opacity", binding: "Ctrl+Shift+Minus" },
  { id: "opacityUp", group: "window", label: "Raise opacity", binding: "Ctrl+Shift+Equal" },
  { id: "moveLeft", group: "window", label: "Move left faster", binding: "Ctrl+ArrowLeft" },
  { id: "moveRight", group: "window", label: "Move right faster", binding: "Ctrl+ArrowRight" },
  { id: "moveUp", group: "window", label: "Move up faster", binding: "Ctrl+ArrowUp" },
  { id: "moveDown", group: "window", label: "Move down faster", binding: "Ctrl+ArrowDown" },
  { id: "jumpLeft", group: "window", label: "Jump overlay to the left", binding: "Ctrl+Shift+ArrowLeft" },
  { id: "jumpRight", group: "window", label: "Jump overlay to the right", binding: "Ctrl+Shift+ArrowRight" },
  { id: "jumpUp", group: "window", label: "Jump overlay to the top", binding: "Ctrl+Shift+ArrowUp" },
  { id: "jumpDown", group: "window", label: "Jump overlay to the bottom", binding: "Ctrl+Shift+ArrowDown" },
];

export type Bindings = Record<string, string>;

export const DEFAULT_BINDINGS: Readonly<Bindings> = Object.fromEntries(SHORTCUT_ACTIONS.map((a) => [a.id, a.binding]));

export const DESKTOP_ACTION_IDS: readonly string[] = SHORTCUT_ACTIONS.filter((a) => a.group === "desktop").map((a) => a.id);

export function isDesktopAction(id: string): boolean {
  return DESKTOP_ACTION_IDS.includes(id);
}

export const MODIFIERS = ["Ctrl", "Alt", "Shift", "Meta"] as const;
const MODIFIER_SET: ReadonlySet<string> = new Set(MODIFIERS);
export const isModifier = (key: string) => MODIFIER_SET.has(key);

const KEY_NAME = /^(?:[A-Z0-9]|[A-Za-z][A-Za-z0-9]+)$/;
const NOT_KEYS = new Set(["Unidentified", "Dead", "Process"]);

export function isValidKeyName(name: string): boolean {
  return KEY_NAME.test(name) && !NOT_KEYS.has(name);
}

/** The name of the physical key of a keyboard event, or null (composition, unknown keys). */
export function keyName(event: Pick<KeyboardEvent, "code" | "isComposing">): string | null {
  if (event.isComposing) return null;
  const code = event.code;
  if (/^(Control|Ctrl)(Left|Right)$/.test(code)) return "Ctrl";
  if (/^Alt(Left|Right)$/.test(code)) return "Alt";
  if (/^Shift(Left|Right)$/.test(code)) return "Shift";
  if (/^(Meta|OS)(Left|Right)$/.test(code)) return "Meta";
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1] as string;
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1] as string;
  return isValidKeyName(code) ? code : null;
}

/** The keys of a binding, or null when it is not two or three distinct valid key names. */
export function splitBinding(binding: string): string[] | null {
  if (typeof binding !== "string") return null;
  const keys = binding.split("+");
  if (keys.length < 2 || keys.length > 3) return null;
  if (!keys.every(isValidKeyName)) return null;
  if (new Set(keys).size !== keys.length) return null;
  return keys;
}

export function isValidBinding(binding: string): boolean {
  return splitBinding(binding) !== null;
}

const DESKTOP_FINAL = /^(?:[A-Z]|Space|Enter|ArrowLeft|ArrowRight|ArrowUp|ArrowDown|Comma|Period)$/;

/** A binding safe to register system-wide: modifiers, at least one of Ctrl, Alt or Meta, and a final key. */
export function isDesktopBinding(binding: string): boolean {
  const keys = splitBinding(binding);
  if (!keys) return false;
  const last = keys[keys.length - 1] as string;
  const rest = keys.slice(0, -1);
  return DESKTOP_FINAL.test(last) && rest.every(isModifier) && rest.some((k) => k === "Ctrl" || k === "Alt" || k === "Meta");
}

/** Whether `binding` may be used for `action`. */
export function bindingFits(action: string, binding: string): boolean {
  return isDesktopAction(action) ? isDesktopBinding(binding) : isValidBinding(binding);
}

/** The bindings to use: stored ones where they fit, conflicts resolved, else the defaults. */
export function loadBindings(): Bindings {
  const stored = readStoredShortcuts();
  if (stored === null) return { ...DEFAULT_BINDINGS };
  const bindings: Bindings = {};
  const fellBack: string[] = [];
  for (const { id, binding } of SHORTCUT_ACTIONS) {
    const value = stored[id];
    if (value !== undefined && bindingFits(id, value)) bindings[id] = value;
    else {
      bindings[id] = binding;
      fellBack.push(id);
    }
  }
  for (const id of fellBack) {
    for (const { id: other, binding } of SHORTCUT_ACTIONS) {
      if (other !== id && bindings[other] === bindings[id]) bindings[other] = binding;
    }
  }
  const values = Object.values(bindings);
  return new Set(values).size === values.length ? bindings : { ...DEFAULT_BINDINGS };
}

export function saveBindings(bindings: Readonly<Bindings>): void {
  writeStoredShortcuts(bindings);
}

export function onBindingsChanged(callback: (bindings: Bindings) => void): () => void {
  const handler = () => callback(loadBindings());
  window.addEventListener(SHORTCUTS_CHANGED_EVENT, handler);
  return () => window.removeEventListener(SHORTCUTS_CHANGED_EVENT, handler);
}

// What other programs on this desktop do with these keys; a session's desktop shortcuts take them
// from every other program while it runs.
const OTHER_PROGRAMS_USE: Readonly<Record<string, string>> = {
  "Ctrl+Shift+C": "copy in terminals",
  "Ctrl+Shift+V": "paste in terminals",
  "Ctrl+Shift+U": "typing a character by its Unicode code",
};

/**
 * The sentence naming the desktop bindings that other programs lose while a session runs, with what
 * they use them for; null when no binding is one of those.
 */
export function keysOtherProgramsLoseText(bindings: Readonly<Bindings>): string | null {
  const lost = DESKTOP_ACTION_IDS.map((id) => bindings[id] ?? DEFAULT_BINDINGS[id])
    .filter((b): b is string => b !== undefined && OTHER_PROGRAMS_USE[b] !== undefined)
    .map((b) => `${displayBinding(b)} (${OTHER_PROGRAMS_USE[b]})`);
  if (lost.length === 0) return null;
  const list = lost.length === 1 ? lost[0] : `${lost.slice(0, -1).join(", ")} and ${lost[lost.length - 1]}`;
  return `While a session runs, Olvarn takes ${list} from every other program.`;
}

/** What the overlay says of desktop shortcuts another program holds: one sentence each, in order. */
export function takenShortcutTexts(ids: readonly string[], bindings: Readonly<Bindings>): string[] {
  return ids.flatMap((id) => {
    const action = SHORTCUT_ACTIONS.find((a) => a.id === id && a.group === "desktop");
    if (!action) return [];
    const binding = displayBinding(bindings[id] ?? action.binding);
    return [`${binding} is in use by another app, so "${action.label}" has no shortcut in this session.`];
  });
}

/** The binding as the user reads it: "Ctrl+Shift+," for "Ctrl+Shift+Comma". */
export function displayBinding(binding: string): string {
  return binding
    .split("+")
    .map((k) => (k === "Comma" ? "," : k === "Period" ? "." : k))
    .join("+");
}

// ---- Pressed keys ---------------------------------------------------------------------------

const pressed = new Set<string>();
let users = 0;

function applyModifierFlags(event: KeyboardEvent): void {
  const flags: [string, boolean][] = [
    ["Ctrl", event.ctrlKey],
    ["Alt", event.altKey],
    ["Shift", event.shiftKey],
    ["Meta", event.metaKey],
  ];
  for (const [key, down] of flags) {
    if (down) pressed.add(key);
    else removeKey(key);
  }
}

function removeKey(key: string): void {
  pressed.delete(key);
  if (key === "Meta") {
    // With Meta held the system may swallow other keys' key-up events.
    for (const k of [...pressed]) if (!isModifier(k)) pressed.delete(k);
  }
}

function onKeyDown(event: KeyboardEvent): void {
  applyModifierFlags(event);
  const name = keyName(event);
  if (name !== null && !isModifier(name)) pressed.add(name);
}

function onKeyUp(event: KeyboardEvent): void {
  const name = keyName(event);
  if (name !== null) removeKey(name);
  applyModifierFlags(event);
}

function onBlur(): void {
  pressed.clear();
}

/** Starts following the pressed keys; the returned function stops (the last stop removes the listeners). */
export function trackPressedKeys(): () => void {
  if (users === 0) {
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
  }
  users += 1;
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    users -= 1;
    if (users === 0) {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      pressed.clear();
    }
  };
}

/** The keys held now (for tests and the editor). */
export function pressedKeys(): ReadonlySet<string> {
  return pressed;
}

function inEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest("input, textarea")) return true;
  const editable = target.closest("[contenteditable]");
  return editable instanceof HTMLElement && editable.isContentEditable !== false && editable.getAttribute("contenteditable") !== "false";
}

/** Whether a key-down event completes `binding` (with the pressed-key tracker running). */
export function matchesShortcut(event: KeyboardEvent, binding: string, { repeat = false }: { repeat?: boolean } = {}): boolean {
  const name = keyName(event);
  if (name === null) return false;
  if (event.repeat && !repeat) return false;
  const keys = splitBinding(binding);
  if (!keys || !keys.includes(name)) return false;
  if (pressed.size !== keys.length || !keys.every((k) => pressed.has(k))) return false;
  if (inEditable(event.target) && !keys.some((k) => k === "Ctrl" || k === "Alt" || k === "Meta")) return false;
  return true;
}
