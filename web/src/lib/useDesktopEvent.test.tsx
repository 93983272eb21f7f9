import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FakeNative, settle } from "../test/fakeNative";
import { DESKTOP_EVENTS_FAILED_MESSAGE, useDesktopEvent } from "./useDesktopEvent";

interface ProbeProps {
  event?: string;
  onPayload: (payload: unknown) => void;
  onError?: (message: string) => void;
}

function Probe({ event = "vyr:status", onPayload, onError }: ProbeProps) {
  useDesktopEvent(event, onPayload, onError);
  return null;
}

async function mounted(ui: React.ReactElement) {
  const view = render(ui);
  await act(settle);
  return view;
}

describe("useDesktopEvent", () => {
  it("passes payloads while mounted and nothing after unmount", async () => {
    const native = new FakeNative().install();
    const onPayload = vi.fn();
    const view = await mounted(<Probe onPayload={onPayload} />);

    act(() => native.emit("vyr:status", { revision: 4 }));
    expect(onPayload).toHaveBeenCalledExactlyOnceWith({ revision: 4 });

    view.unmount();
    native.emit("vyr:status", { revision: 5 });
    await settle();
    expect(onPayload).toHaveBeenCalledTimes(1);
    expect(native.callsOf("plugin:event|unlisten")).toHaveLength(1);
    expect(native.subscribedEvents()).toEqual([]);
  });

  it("keeps one subscription when the handler changes and calls the newest handler", async () => {
    const native = new FakeNative().install();
    const first = vi.fn();
    const second = vi.fn();
    const view = await mounted(<Probe onPayload={first} />);
    view.rerender(<Probe onPayload={second} />);
    await act(settle);

    act(() => native.emit("vyr:status", "now"));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledExactlyOnceWith("now");
    expect(native.callsOf("plugin:event|listen")).toHaveLength(1);
    expect(native.callsOf("plugin:event|unlisten")).toHaveLength(0);
  });

  it("subscribes again only when the event name changes", async () => {
    const native = new FakeNative().install();
    const onPayload = vi.fn();
    const view = await mounted(<Probe event="vyr:vyr" onPayload={onPayload} />);
    view.rerender(<Probe event="vyr:status" onPayload={onPayload} />);
    await act(settle);
    expect(native.subscribedEvents()).toEqual(["vyr:status"]);

    act(() => {
      native.emit("vyr:vyr", "card");
      native.emit("vyr:status", "status");
    });
    expect(onPayload.mock.calls).toEqual([["status"]]);
  });

  it("unsubscribes as soon as a subscription that outlived its component settles", async () => {
    const native = new FakeNative().install();
    const release = native.hold("plugin:event|listen");
    const onPayload = vi.fn();
    const view = render(<Probe onPayload={onPayload} />);
    await settle();
    view.unmount();
    // The native side already subscribed; its reply has not reached the page yet.
    native.emit("vyr:status", "after unmount");
    expect(native.callsOf("plugin:event|unlisten")).toHaveLength(0);

    release();
    await settle();
    expect(native.callsOf("plugin:event|unlisten").map((call) => call.args)).toEqual([
      { event: "vyr:status", eventId: 1 },
    ]);
    expect(native.subscribedEvents()).toEqual([]);
    expect(native.registeredCallbacks).toBe(0);
    expect(onPayload).not.toHaveBeenCalled();
  });

  it("ignores a failing unsubscribe", async () => {
    const native = new FakeNative().install();
    native.handle("plugin:event|unlisten", () => {
      throw "The window is closing.";
    });
    const view = await mounted(<Probe onPayload={() => {}} />);
    view.unmount();
    await settle();
    expect(native.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it.each([
    ["the failure's own message", "Events are not available in this window.", "Events are not available in this window."],
    ["an error object's message", new Error("Event bridge failed."), "Event bridge failed."],
    ["the fallback for an empty text", "", DESKTOP_EVENTS_FAILED_MESSAGE],
    ["the fallback for a value without a message", { code: 3 }, DESKTOP_EVENTS_FAILED_MESSAGE],
  ])("reports a failed subscription with %s", async (_name, reason, expected) => {
    const native = new FakeNative().install();
    native.handle("plugin:event|listen", () => {
      throw reason;
    });
    const onError = vi.fn();
    await mounted(<Probe onPayload={() => {}} onError={onError} />);
    expect(onError).toHaveBeenCalledExactlyOnceWith(expected);
    expect(native.registeredCallbacks).toBe(0);
  });

  it("does nothing in the website build", async () => {
    const native = new FakeNative().install({ desktop: false });
    const onPayload = vi.fn();
    const onError = vi.fn();
    await mounted(<Probe onPayload={onPayload} onError={onError} />);
    native.emit("vyr:status", {});
    expect(native.calls).toEqual([]);
    expect(native.registeredCallbacks).toBe(0);
    expect(onPayload).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
  });
});
