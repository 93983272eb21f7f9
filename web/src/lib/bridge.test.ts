import { describe, expect, it } from "vitest";
import { FakeNative, settle } from "../test/fakeNative";
import type { CommandName } from "./commands";
import {
  Channel,
  DESKTOP_ONLY_MESSAGE,
  allowListedMessage,
  checkedInvoke,
  frameworkFilteredMessage,
  invoke,
  invokeAndForget,
  isDesktop,
  listen,
  plainMessage,
} from "./bridge";

const SERVER_UNREACHABLE = "Could not reach Olvarn's server. Check your connection and retry.";

describe("website build", () => {
  it("sends no command and makes no subscription even when a script interface exists", async () => {
    const native = new FakeNative().install({ desktop: false });
    expect(isDesktop()).toBe(false);
    await expect(invoke("get_update_status")).rejects.toBe(DESKTOP_ONLY_MESSAGE);
    await expect(listen("vyr:update-status", () => {})).rejects.toBe(DESKTOP_ONLY_MESSAGE);
    invokeAndForget("record_render_latency", { samples: [] });
    expect(() => new Channel()).toThrow(DESKTOP_ONLY_MESSAGE);
    await settle();
    expect(native.calls).toEqual([]);
    expect(native.registeredCallbacks).toBe(0);
  });
});

describe("invoke", () => {
  it("sends the arguments as JSON and resolves with the result or rejects with the error value", async () => {
    const native = new FakeNative()
      .handle("set_window_opacity", (args) => {
        if (args.opacity !== 80) throw "Opacity must be between 40 and 100 percent.";
        return null;
      })
      .install();
    await expect(invoke("set_window_opacity", { opacity: 80 })).resolves.toBeNull();
    await expect(invoke("set_window_opacity", { opacity: 7 })).rejects.toBe(
      "Opacity must be between 40 and 100 percent.",
    );
    await expect(invoke("no_such_command" as CommandName)).rejects.toBe("Command no_such_command not found");
    expect(native.calls.map((call) => call.args)).toEqual([{ opacity: 80 }, { opacity: 7 }, {}]);
  });

  it("passes a raw body with its headers", async () => {
    const native = new FakeNative().handle("api_upload", () => ({ status: 200, body: null })).install();
    const headers = { "X-Vyr-Kb": "kb", "X-Vyr-File-Name": "a.txt", "X-Vyr-Kind": "text" };
    await invoke("api_upload", new Uint8Array([1, 2, 3]), { headers });
    expect(native.calls[0]).toEqual({ cmd: "api_upload", args: new Uint8Array([1, 2, 3]), options: { headers } });
  });
});

describe("listen", () => {
  it("subscribes for any window, delivers every emit and stops after unlisten", async () => {
    const native = new FakeNative().install();
    const received: unknown[] = [];
    const unlisten = await listen("vyr:status", (message) => received.push(message));
    expect(native.callsOf("plugin:event|listen")[0]?.args).toEqual({
      event: "vyr:status",
      target: { kind: "Any" },
      handler: 1,
    });

    native.emit("vyr:status", { revision: 1 });
    native.emit("vyr:vyr", { other: true });
    native.emit("vyr:status", { revision: 2 });
    expect(received).toEqual([
      { event: "vyr:status", id: 1, payload: { revision: 1 } },
      { event: "vyr:status", id: 1, payload: { revision: 2 } },
    ]);

    await unlisten();
    await unlisten();
    expect(native.callsOf("plugin:event|unlisten").map((call) => call.args)).toEqual([
      { event: "vyr:status", eventId: 1 },
    ]);
    expect(native.subscribedEvents()).toEqual([]);
    expect(native.registeredCallbacks).toBe(0);
    native.emit("vyr:status", { revision: 3 });
    expect(received).toHaveLength(2);
  });

  it("drops its callback when the subscription is refused", async () => {
    const native = new FakeNative().install();
    await expect(listen("bad event", () => {})).rejects.toMatch(/invalid args/);
    expect(native.registeredCallbacks).toBe(0);
  });
});

describe("Channel", () => {
  function chatChannel() {
    const native = new FakeNative().handle("send_chat", () => null).install();
    const delivered: unknown[] = [];
    const channel = new Channel<string>((message) => delivered.push(message));
    return { native, channel, delivered };
  }

  it("travels as its callback text inside the arguments", async () => {
    const { native, channel } = chatChannel();
    await invoke("send_chat", { requestId: "r1", history: [], onEvent: channel });
    expect(native.callsOf("send_chat")[0]?.args).toEqual({ requestId: "r1", history: [], onEvent: `__CHANNEL__:${channel.id}` });
  });

  it("delivers messages in index order whatever order they arrive in", () => {
    const { native, channel, delivered } = chatChannel();
    native.send(channel.id, { index: 2, message: "c" });
    expect(delivered).toEqual([]);
    native.send(channel.id, { index: 0, message: "a" });
    expect(delivered).toEqual(["a"]);
    native.send(channel.id, { index: 1, message: "b" });
    expect(delivered).toEqual(["a", "b", "c"]);
  });

  it("stays registered after an early end mark until every message before it is delivered", () => {
    const { native, channel, delivered } = chatChannel();
    native.send(channel.id, { index: 1, message: "b" });
    native.send(channel.id, { index: 2, end: true });
    expect(channel.closed).toBe(false);
    expect(native.registeredCallbacks).toBe(1);

    native.send(channel.id, { index: 0, message: "a" });
    expect(delivered).toEqual(["a", "b"]);
    expect(channel.closed).toBe(true);
    expect(native.registeredCallbacks).toBe(0);
    expect(native.send(channel.id, { index: 2, message: "late" })).toBe(false);
  });

  it("ignores repeated indices, messages past the end and malformed messages", () => {
    const { native, channel, delivered } = chatChannel();
    native.send(channel.id, { index: 0, message: "a" });
    native.send(channel.id, { index: 0, message: "again" });
    native.send(channel.id, { index: -1, message: "negative" });
    native.send(channel.id, { index: "1", message: "text index" });
    native.send(channel.id, null);
    native.send(channel.id, { index: 3, message: "past the end" });
    native.send(channel.id, { index: 2, end: true });
    expect(channel.closed).toBe(false);
    native.send(channel.id, { index: 1, message: "b" });
    expect(delivered).toEqual(["a", "b"]);
    expect(channel.closed).toBe(true);
  });

  it("ends at once when the stream is empty", () => {
    const { native, channel, delivered } = chatChannel();
    native.send(channel.id, { index: 0, end: true });
    expect(delivered).toEqual([]);
    expect(channel.closed).toBe(true);
    expect(native.registeredCallbacks).toBe(0);
  });
});

describe("checkedInvoke", () => {
  const FALLBACK = "Something went wrong with the update. Restart Olvarn and try again.";
  const asStatus = (value: unknown) =>
    typeof value === "object" && value !== null && "state" in value ? (value as { state: string }) : null;

  it.each([
    ["a program sentence", "Updates are turned off for this build.", "Updates are turned off for this build."],
    ["an empty string", "", FALLBACK],
    ["a blank string", "  ", FALLBACK],
    ["a non-string value", { code: 5 }, FALLBACK],
  ])("rejects with %s as the message", async (_name, reason, expected) => {
    new FakeNative()
      .handle("check_for_update", () => {
        throw reason;
      })
      .install();
    await expect(checkedInvoke("check_for_update", {}, asStatus, FALLBACK)).rejects.toThrow(
      new Error(expected),
    );
  });

  it("passes the result through the validator", async () => {
    new FakeNative()
      .handle("get_update_status", () => ({ state: "idle" }))
      .handle("check_for_update", () => [1, 2])
      .install();
    await expect(checkedInvoke("get_update_status", {}, asStatus, FALLBACK)).resolves.toEqual({
      state: "idle",
    });
    await expect(checkedInvoke("check_for_update", {}, asStatus, FALLBACK)).rejects.toThrow(FALLBACK);
  });
});

describe("frameworkFilteredMessage", () => {
  it("turns the shell's decoding error of a billing call into the fixed sentence", async () => {
    new FakeNative()
      .handle("open_billing", (args) => {
        const request = args.request as Record<string, unknown> | undefined;
        if (!request || typeof request.kind !== "string") {
          throw "invalid args `request` for command `open_billing`: Missing required key kind";
        }
        throw "Sign in to buy a plan.";
      })
      .install();
    const shown = (reason: unknown) => frameworkFilteredMessage(reason, SERVER_UNREACHABLE);
    await expect(invoke("open_billing", { request: {} }).catch(shown)).resolves.toBe(SERVER_UNREACHABLE);
    await expect(invoke("open_billing", { request: { kind: "portal" } }).catch(shown)).resolves.toBe(
      "Sign in to buy a plan.",
    );
    await expect(invoke("open_billing_x" as CommandName).catch(shown)).resolves.toBe(SERVER_UNREACHABLE);
  });

  it.each([
    ["Command open_billing not found", SERVER_UNREACHABLE],
    ["INVALID ARGS for command", SERVER_UNREACHABLE],
    ["request: Missing Required key `planId`", SERVER_UNREACHABLE],
    ["The checkout could not be opened.", "The checkout could not be opened."],
    ["", SERVER_UNREACHABLE],
    [new Error("plain error object"), SERVER_UNREACHABLE],
    [undefined, SERVER_UNREACHABLE],
  ])("shows %j as %j", (reason, expected) => {
    expect(frameworkFilteredMessage(reason, SERVER_UNREACHABLE)).toBe(expected);
  });

  it("applies the extra refusals and trimming of the voice-follow form", () => {
    const fallback = "Follow my voice can't use the microphone right now.";
    const options = { refusePhrases: ["unknown command"], maxLength: 500, trim: true };
    expect(frameworkFilteredMessage("  The microphone is in use.  ", fallback, options)).toBe(
      "The microphone is in use.",
    );
    expect(frameworkFilteredMessage("Unknown command voice_follow_start", fallback, options)).toBe(fallback);
    expect(frameworkFilteredMessage(`${"x".repeat(499)}.`, fallback, options)).toBe(`${"x".repeat(499)}.`);
    expect(frameworkFilteredMessage(`${"x".repeat(500)}.`, fallback, options)).toBe(fallback);
    expect(frameworkFilteredMessage(`   ${"x".repeat(499)}.   `, fallback, options)).toBe(`${"x".repeat(499)}.`);
  });
});

describe("allowListedMessage and plainMessage", () => {
  it("shows only allow-listed texts", () => {
    const allowed = ["This request is too large.", SERVER_UNREACHABLE];
    expect(allowListedMessage("This request is too large.", allowed, SERVER_UNREACHABLE)).toBe(
      "This request is too large.",
    );
    expect(allowListedMessage("this request is too large.", allowed, SERVER_UNREACHABLE)).toBe(SERVER_UNREACHABLE);
    expect(allowListedMessage("Some internal detail.", allowed, SERVER_UNREACHABLE)).toBe(SERVER_UNREACHABLE);
  });

  it("shows a string or an error's message, else the fallback", () => {
    const fallback = "Could not take a screenshot.";
    expect(plainMessage("The screen could not be captured.", fallback)).toBe("The screen could not be captured.");
    expect(plainMessage(new Error("Capture failed."), fallback)).toBe("Capture failed.");
    expect(plainMessage({ message: "not an error" }, fallback)).toBe(fallback);
    expect(plainMessage("", fallback)).toBe(fallback);
  });
});
