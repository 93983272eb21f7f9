// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { FOCUS_UNKNOWN_MESSAGE, focusIndicator, trackWindowFocus } from "./windowFocus";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function harness() {
  const subscribed = deferred<() => Promise<void>>();
  const answer = deferred<unknown>();
  const unlisten = vi.fn(() => Promise.resolve());
  let emit: (payload: unknown) => void = () => {};
  const asked = vi.fn(() => answer.promise);
  const source = {
    listen: (handler: (payload: unknown) => void) => {
      emit = handler;
      return subscribed.promise;
    },
    isFocused: asked,
  };
  const seen: [boolean, boolean][] = [];
  const failures: string[] = [];
  const stop = trackWindowFocus(source, { changed: (f, g) => seen.push([f, g]), failed: (t) => failures.push(t) });
  return { subscribed, answer, unlisten, emit: (p: unknown) => emit(p), asked, seen, failures, stop };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("window focus tracking", () => {
  it("asks only after subscribing and takes the answer, then follows the events", async () => {
    const h = harness();
    await settle();
    expect(h.asked).not.toHaveBeenCalled();
    h.subscribed.resolve(h.unlisten);
    await settle();
    expect(h.asked).toHaveBeenCalledTimes(1);
    h.answer.resolve(true);
    await settle();
    h.emit(false);
    h.emit(true);
    h.emit(true);
    h.emit("yes");
    // Only a change from not focused is a gain; malformed payloads are ignored.
    expect(h.seen).toEqual([
      [true, false],
      [false, false],
      [true, true],
      [true, false],
    ]);
    h.stop();
    expect(h.unlisten).toHaveBeenCalledTimes(1);
    h.emit(false);
    expect(h.seen).toHaveLength(4);
  });

  it("drops an answer that arrives after the first change event", async () => {
    const h = harness();
    h.subscribed.resolve(h.unlisten);
    await settle();
    h.emit(true);
    h.answer.resolve(false);
    await settle();
    expect(h.seen).toEqual([[true, true]]);
    expect(h.failures).toEqual([]);
  });

  it.each([
    ["a refused subscription", "listen", "Subscriptions are refused.", "Subscriptions are refused."],
    ["a failed question", "ask", "The window is gone.", "The window is gone."],
    ["a failure without a sentence", "ask", { code: 3 }, FOCUS_UNKNOWN_MESSAGE],
    ["an answer that is not a boolean", "answer", "focused", FOCUS_UNKNOWN_MESSAGE],
  ])("reports %s once and stops", async (_name, step, value, text) => {
    const h = harness();
    if (step === "listen") h.subscribed.reject(value);
    else {
      h.subscribed.resolve(h.unlisten);
      await settle();
      if (step === "ask") h.answer.reject(value);
      else h.answer.resolve(value);
    }
    await settle();
    expect(h.failures).toEqual([text]);
    expect(h.seen).toEqual([]);
    if (step !== "listen") expect(h.unlisten).toHaveBeenCalledTimes(1);
    h.emit(true);
    expect(h.seen).toEqual([]);
  });

  it("drops a subscription that completes after the tracking stopped", async () => {
    const h = harness();
    h.stop();
    h.subscribed.resolve(h.unlisten);
    await settle();
    expect(h.unlisten).toHaveBeenCalledTimes(1);
    expect(h.asked).not.toHaveBeenCalled();
  });
});

describe("focus indicator", () => {
  it.each([
    [null, null, "Checking…", "Checking whether Olvarn has focus."],
    [true, null, "Focused", "Olvarn is focused and ready for clicks. Ctrl+Shift+Space returns you to your meeting."],
    [false, null, "Unfocused", "Unfocused. Clicks pass through Olvarn. Press Ctrl+Shift+Space to focus it."],
    [null, "The window is gone.", "Focus unavailable", "The window is gone."],
  ])("focused %s, error %s", (focused, error, label, tooltip) => {
    expect(focusIndicator(focused, error, "Ctrl+Shift+Space")).toEqual({ label, tooltip });
  });
});
