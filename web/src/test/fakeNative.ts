// A stand-in for the desktop shell's side of the page bridge, for tests. It defines the same two
// globals as the shell's injected shim and answers the way the shell does: arguments arrive as
// JSON (so channels turn into their "__CHANNEL__:<id>" text), replies come back asynchronously,
// unknown commands are refused with "Command <name> not found", and events and channel messages
// reach only callbacks that are still registered.

import type { CommandArgs, InvokeOptions, OlvarnIpc } from "../lib/bridge";

export interface RecordedCall {
  cmd: string;
  /** The arguments as the native side decodes them (after JSON serialisation). */
  args: unknown;
  options: InvokeOptions | undefined;
}

type CommandHandler = (args: Record<string, unknown>) => unknown;

interface Subscription {
  event: string;
  callbackId: number;
}

const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

export class FakeNative {
  readonly calls: RecordedCall[] = [];
  readonly #commands = new Map<string, CommandHandler>();
  readonly #callbacks = new Map<number, { fn: (message: unknown) => void; once: boolean }>();
  readonly #subscriptions = new Map<number, Subscription>();
  readonly #held = new Map<string, Promise<void>>();
  #nextCallbackId = 1;
  #nextEventId = 1;

  readonly ipc: OlvarnIpc = {
    invoke: (cmd, args, options) => this.#invoke(cmd, args, options),
    transformCallback: (fn, once) => {
      const id = this.#nextCallbackId++;
      this.#callbacks.set(id, { fn, once: once === true });
      return id;
    },
    unregisterCallback: (id) => {
      this.#callbacks.delete(id);
    },
  };

  constructor() {
    this.#commands.set("plugin:event|listen", (args) => {
      const { event, target, handler } = args as { event?: unknown; target?: unknown; handler?: unknown };
      if (typeof event !== "string" || !EVENT_NAME.test(event)) {
        throw "invalid args `event` for command `listen`: invalid event name";
      }
      if (typeof handler !== "number") throw "invalid args `handler` for command `listen`: missing required key handler";
      if ((target as { kind?: unknown } | undefined)?.kind !== "Any") throw "invalid args `target` for command `listen`";
      const eventId = this.#nextEventId++;
      this.#subscriptions.set(eventId, { event, callbackId: handler });
      return eventId;
    });
    this.#commands.set("plugin:event|unlisten", (args) => {
      const { eventId } = args as { eventId?: unknown };
      if (typeof eventId !== "number") throw "invalid args `eventId` for command `unlisten`: missing required key eventId";
      this.#subscriptions.delete(eventId);
      return null;
    });
  }

  /** Defines the shim's globals; without `desktop` only the script interface exists, not the flag. */
  install({ desktop = true }: { desktop?: boolean } = {}): this {
    window.__OLVARN_IPC__ = this.ipc;
    if (desktop) window.__OLVARN_DESKTOP__ = true;
    return this;
  }

  /** Removes the globals again. */
  static uninstall(): void {
    delete window.__OLVARN_IPC__;
    delete window.__OLVARN_DESKTOP__;
  }

  /** Answers `cmd` with the handler's value, or rejects with what it throws (or its rejection). */
  handle(cmd: string, handler: CommandHandler): this {
    this.#commands.set(cmd, handler);
    return this;
  }

  /**
   * Runs later calls of `cmd` at once but holds their replies back until the returned function
   * is called, as when the native side has acted but its answer has not reached the page yet.
   */
  hold(cmd: string): () => void {
    let release!: () => void;
    this.#held.set(cmd, new Promise<void>((resolve) => (release = resolve)));
    return () => {
      this.#held.delete(cmd);
      release();
    };
  }

  /** The recorded calls of one command. */
  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  /** Event names with a live subscription, one entry per subscription. */
  subscribedEvents(): string[] {
    return [...this.#subscriptions.values()].map((subscription) => subscription.event);
  }

  /** How many callbacks the page has registered and not yet unregistered. */
  get registeredCallbacks(): number {
    return this.#callbacks.size;
  }

  /** Emits an event to every subscription of that name, as the native side does. */
  emit(event: string, payload: unknown): void {
    for (const [eventId, subscription] of this.#subscriptions) {
      if (subscription.event === event) this.send(subscription.callbackId, { event, id: eventId, payload });
    }
  }

  /** Calls a registered callback with a JSON value; returns whether the callback still existed. */
  send(callbackId: number, message: unknown): boolean {
    const callback = this.#callbacks.get(callbackId);
    if (!callback) return false;
    if (callback.once) this.#callbacks.delete(callbackId);
    callback.fn(JSON.parse(JSON.stringify(message)) as unknown);
    return true;
  }

  async #invoke(cmd: string, args: CommandArgs | undefined, options: InvokeOptions | undefined): Promise<unknown> {
    let decoded: unknown = {};
    if (args instanceof ArrayBuffer || args instanceof Uint8Array) decoded = new Uint8Array(args);
    else if (args !== undefined) decoded = JSON.parse(JSON.stringify(args)) as unknown;
    this.calls.push({ cmd, args: decoded, options });
    // The shell answers in a later task, never within the call itself.
    await Promise.resolve();
    const handler = this.#commands.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    const gate = this.#held.get(cmd);
    try {
      return await handler(decoded as Record<string, unknown>);
    } finally {
      await gate;
    }
  }
}

/** Lets every pending reply and promise callback run (one macrotask turn). */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
