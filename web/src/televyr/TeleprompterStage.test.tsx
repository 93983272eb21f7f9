import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../test/fakeNative";
import type { ReadingPrefs } from "./prefs";
import { TeleprompterStage } from "./TeleprompterStage";

const PREFS: ReadingPrefs = { wpm: 140, size: 32, voiceFollow: true, split: true };

function mount(native: FakeNative) {
  native.install();
  return render(
    <TeleprompterStage
      label="Script"
      title="Pitch"
      text="Good morning everyone and thank you for joining."
      ready
      active
      prefs={PREFS}
      onPrefs={() => {}}
      voice={{ offered: true, spoken: null }}
    />,
  );
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("teleprompter stage following the voice level", () => {
  afterEach(() => vi.useRealTimers());

  it("keeps the microphone running through a quick pause and stops it 4 s after", async () => {
    vi.useFakeTimers();
    const native = new FakeNative().handle("voice_follow_start", () => null).handle("voice_follow_stop", () => null);
    mount(native);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await advance(50);
    expect(native.callsOf("voice_follow_start")).toHaveLength(1);
    expect(native.subscribedEvents()).toContain("vyr:voice-activity");
    await advance(1300);
    expect(screen.getByRole("status").textContent).toBe("Waiting for you to speak");
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await advance(3000);
    expect(native.callsOf("voice_follow_start")).toHaveLength(1);
    expect(native.callsOf("voice_follow_stop")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await advance(4100);
    expect(native.callsOf("voice_follow_stop")).toHaveLength(1);
  });

  it("shows the failure sentence and scrolls at the set speed when the microphone can't start", async () => {
    vi.useFakeTimers();
    const native = new FakeNative().handle("voice_follow_start", () => {
      throw "Olvarn can't use the microphone for voice follow right now.";
    });
    mount(native);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await advance(1500);
    expect(screen.getByRole("status").textContent).toBe("Olvarn can't use the microphone for voice follow right now.");
    expect(screen.getByRole("button", { name: "Pause" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("ignores malformed activity and replaces the shell's own wording", async () => {
    vi.useFakeTimers();
    const native = new FakeNative().handle("voice_follow_start", () => {
      throw "invalid args `x` for command `voice_follow_start`";
    });
    mount(native);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await advance(100);
    act(() => native.emit("vyr:voice-activity", { speaking: "yes", available: true, message: null }));
    await advance(100);
    expect(screen.getByRole("status").textContent).toBe("Follow my voice can't use the microphone right now.");
  });
});
