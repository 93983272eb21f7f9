// The page's side of the desktop shell's bridge: the desktop test, command calls, event
// subscriptions, per-request reply channels and the conventions for reading command failures.
//
// Usage:
//   if (isDesktop()) {
//     const version = await invoke("plugin:app|version");
//     const unlisten = await listen<Status>("vyr:status", ({ payload }) => show(payload));
//     const channel = new Channel<ChatEvent>((event) => render(event));
//     await invoke("send_chat", { ...request, onEvent: channel });
//   }
//
// There is no client object: feature modules call these functions directly and wrap the results
// in their own typed helpers. Outside the desktop shell nothing is ever sent to a native side:
// `invoke` and `listen` reject with `DESKTOP_ONLY_MESSAGE` and `Channel` refuses to be created.
//
// Command names, their arguments and their results come from the table in `commands.ts`.
//
// Threading: everything runs on the page's single thread; replies and callback messages arrive
// as separate tasks in the order the native side sent them.

import type { ArgsOf, ArgsParameter, CommandName, ResultOf } from "./commands";

/** Arguments of one command: a JSON object, or raw bytes for the one command that takes a body. */
export type CommandArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

/** Extra request data; only a raw-byte body carries headers. */
export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** The shell's script interface, as the shim defines it before any page script runs. */
export interface OlvarnIpc {
  invoke(cmd: string, args?: CommandArgs, options?: InvokeOptions): Promise<unknown>;
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

/** What an event subscription's handler receives for every emit of the event. */
export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** Removes an event subscription; resolves once the native side has dropped it. */
export type Unlisten = () => Promise<void>;

declare global {
  interface Window {
    __OLVARN_DESKTOP__?: boolean;
    __OLVARN_IPC__?: OlvarnIpc;
  }
}

/** The rejection of every bridge call made outside the desktop shell. */
export const DESKTOP_ONLY_MESSAGE = "This feature needs the Olvarn desktop app.";

/** True when the page runs inside the desktop shell. Never throws. */
export function isDesktop(): boolean {
  return typeof window !== "undefined" && window.__OLVARN_DESKTOP__ === true;
}

function ipcOrNull(): OlvarnIpc | null {
  if (!isDesktop()) return null;
  return window.__OLVARN_IPC__ ?? null;
}

/**
 * Sends one command; resolves with its JSON result, rejects with its error value (a finished
 * sentence for the program's own failures, the shell's own text for decoding failures).
 * Outside the desktop shell nothing is sent and the call rejects with `DESKTOP_ONLY_MESSAGE`.
 */
export function invoke<N extends CommandName>(
  command: N,
  ...[args, options]: ArgsParameter<N, [options?: InvokeOptions]>
): Promise<ResultOf<N>> {
  const ipc = ipcOrNull();
  if (!ipc) return Promise.reject(DESKTOP_ONLY_MESSAGE);
  return ipc.invoke(command, (args ?? {}) as CommandArgs, options) as Promise<ResultOf<N>>;
}

/**
 * Subscribes to an event for any window; resolves with the function that unsubscribes.
 * The handler receives `{event, id, payload}` for every emit. Rejects (after dropping the
 * registered callback) when the subscription is refused, and outside the desktop shell.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<Unlisten> {
  const ipc = ipcOrNull();
  if (!ipc) throw DESKTOP_ONLY_MESSAGE;
  const callbackId = ipc.transformCallback((message) => handler(message as EventMessage<T>));
  let eventId: unknown;
  try {
    eventId = await ipc.invoke("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (error) {
    ipc.unregisterCallback(callbackId);
    throw error;
  }
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    // Dropping the callback first means nothing reaches the handler while the native side
    // is still removing the subscription.
    ipc.unregisterCallback(callbackId);
    await ipc.invoke("plugin:event|unlisten", { event, eventId });
  };
}

const CHANNEL_PREFIX = "__CHANNEL__:";

/**
 * A per-request reply channel. Passed as a command argument, it serialises to
 * "__CHANNEL__:<id>". The native side sends `{index, message}` with indices from 0 and ends
 * with `{index, end: true}`, `index` one past the last message. Messages reach `onmessage`
 * strictly in index order (early ones wait in a buffer); once the end mark and everything
 * before it have been delivered, the callback is unregistered and later arrivals are dropped.
 */
export class Channel<T = unknown> {
  /** The callback id registered with the shell. */
  readonly id: number;
  /** Receives each message in index order; may be replaced at any time. */
  onmessage: (message: T) => void;

  #ipc: OlvarnIpc;
  #next = 0;
  #endIndex: number | null = null;
  #buffered = new Map<number, T>();
  #closed = false;

  /** Registers the channel with the shell. Throws outside the desktop shell. */
  constructor(onmessage: (message: T) => void = () => {}) {
    const ipc = ipcOrNull();
    if (!ipc) throw new Error(DESKTOP_ONLY_MESSAGE);
    this.#ipc = ipc;
    this.onmessage = onmessage;
    this.id = ipc.transformCallback((raw) => this.#receive(raw));
  }

  /** True once the stream has ended and the callback is unregistered. */
  get closed(): boolean {
    return this.#closed;
  }

  /** The argument value the native side resolves back to this channel. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  #receive(raw: unknown): void {
    if (this.#closed || typeof raw !== "object" || raw === null) return;
    const { index } = raw as { index?: unknown };
    if (typeof index !== "number" || !Number.isSafeInteger(index) || index < 0) return;
    if (index < this.#next) return;
    if ((raw as { end?: unknown }).end === true) {
      this.#endIndex ??= index;
    } else if (this.#endIndex === null || index < this.#endIndex) {
      if (!this.#buffered.has(index)) this.#buffered.set(index, (raw as { message: T }).message);
    }
    this.#drain();
  }

  #drain(): void {
    while ((this.#endIndex === null || this.#next < this.#endIndex) && this.#buffered.has(this.#next)) {
      const message = this.#buffered.get(this.#next) as T;
      this.#buffered.delete(this.#next);
      this.#next += 1;
      try {
        this.onmessage(message);
      } catch (error) {
        // One failing handler call must not stall the rest of the stream.
        reportLater(error);
      }
      if (this.#closed) return;
    }
    if (this.#endIndex !== null && this.#next >= this.#endIndex) {
      this.#closed = true;
      this.#buffered.clear();
      this.#ipc.unregisterCallback(this.id);
    }
  }
}

function reportLater(error: unknown): void {
  setTimeout(() => {
    throw error;
  });
}

// ---- Reading command failures --------------------------------------------------------------

// How the shell words its own argument-decoding and unknown-command errors; never shown to users.
const FRAMEWORK_PHRASES = ["not found", "invalid args", "missing required"];

/** The message carried by a rejection: the value itself if a string, an error's message, else null. */
export function rejectionText(reason: unknown): string | null {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return null;
}

/**
 * Calls a command whose failures are shown as they are: rejects with an `Error` whose message is
 * the rejection value when that is a non-empty string, else `fallback`; a result the validator
 * turns into null or undefined also rejects with `fallback`.
 */
export async function checkedInvoke<N extends CommandName, T>(
  command: N,
  args: ArgsOf<N>,
  validate: (value: unknown) => T | null | undefined,
  fallback: string,
): Promise<T> {
  let result: unknown;
  try {
    result = await invoke<CommandName>(command, args);
  } catch (reason) {
    throw new Error(typeof reason === "string" && reason.trim() !== "" ? reason : fallback);
  }
  const valid = validate(result);
  if (valid === null || valid === undefined) throw new Error(fallback);
  return valid;
}

/** Extra refusals of `frameworkFilteredMessage` for features that need them. */
export interface FrameworkFilterOptions {
  /** Further phrases (case-insensitive) that mark a text as not meant for users. */
  refusePhrases?: readonly string[];
  /** Longer texts are refused. */
  maxLength?: number;
  /** Trim the text before checking and showing it. */
  trim?: boolean;
}

/**
 * The text to show for a rejection whose value may be the shell's own wording: the value when it
 * is a non-empty string without "not found", "invalid args" or "missing required" (any case) and
 * passes the extra options; otherwise `fallback`.
 */
export function frameworkFilteredMessage(
  reason: unknown,
  fallback: string,
  options: FrameworkFilterOptions = {},
): string {
  if (typeof reason !== "string") return fallback;
  const text = options.trim ? reason.trim() : reason;
  if (text.trim() === "") return fallback;
  if (options.maxLength !== undefined && text.length > options.maxLength) return fallback;
  const lower = text.toLowerCase();
  const phrases = [...FRAMEWORK_PHRASES, ...(options.refusePhrases ?? [])];
  if (phrases.some((phrase) => lower.includes(phrase.toLowerCase()))) return fallback;
  return text;
}

/** The rejection value when it is exactly one of `allowed`, else `fallback`. */
export function allowListedMessage(
  reason: unknown,
  allowed: readonly string[],
  fallback: string,
): string {
  return typeof reason === "string" && allowed.includes(reason) ? reason : fallback;
}

/** The rejection value if a non-empty string (or an error's non-empty message), else `fallback`. */
export function plainMessage(reason: unknown, fallback: string): string {
  const text = rejectionText(reason);
  return text !== null && text.trim() !== "" ? text : fallback;
}

/** Sends a command whose result and failure do not matter (metrics, clean-up). Never rejects. */
export function invokeAndForget<N extends CommandName>(command: N, ...[args]: ArgsParameter<N>): void {
  if (!isDesktop()) return;
  invoke<CommandName>(command, args).catch(() => {});
}
