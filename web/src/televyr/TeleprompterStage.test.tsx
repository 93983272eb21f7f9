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

describe("teleprompter stage while its text comes in", () => {
  afterEach(() => vi.useRealTimers());
  const LINE = 40;
  const HEIGHT = 400;
  const text = Array.from({ length: 4_000 }, (_, n) => `Paragraph ${n} of the script.`).join("\n\n");

  function mountLong(onPosition: (fraction: number) => void, initialPosition: number) {
    const view = render(
      <TeleprompterStage label="Script" text={text} ready active prefs={{ ...PREFS, voiceFollow: false }} onPrefs={() => {}}
        initialPosition={initialPosition} onPosition={onPosition} />,
    );
    const reader = screen.getByRole("region", { name: "Script" });
    Object.defineProperty(reader, "clientHeight", { value: HEIGHT });
    Object.defineProperty(reader, "scrollHeight", { get: () => reader.querySelectorAll("p").length * LINE + HEIGHT });
    Object.defineProperty(reader.querySelector(".teleprompter__text"), "scrollHeight", { get: () => reader.querySelectorAll("p").length * LINE });
    const paragraphs = () => reader.querySelectorAll("p").length;
    // One piece comes in per frame; the frame that follows each is played here.
    const rest = async () => {
      for (let i = 0; i < 50 && paragraphs() < 4_000; i++) await advance(100);
    };
    return { view, reader, paragraphs, rest };
  }

  it("goes back to the remembered place once the whole script is in, and remembers no place taken before", async () => {
    vi.useFakeTimers();
    const positions: number[] = [];
    const { reader, paragraphs, rest } = mountLong((p) => positions.push(p), 0.5);
    expect(paragraphs()).toBeLessThan(4_000);
    await rest();
    expect(paragraphs()).toBe(4_000);
    expect(reader.scrollTop).toBe(0.5 * 4_000 * LINE);
    fireEvent.scroll(reader);
    expect(positions).toEqual([0.5]);
  });

  it("keeps where the user scrolled while the script was coming in", async () => {
    vi.useFakeTimers();
    const positions: number[] = [];
    const { reader, paragraphs, rest } = mountLong((p) => positions.push(p), 0.5);
    reader.scrollTop = 2_000;
    fireEvent.wheel(reader);
    fireEvent.scroll(reader);
    expect(paragraphs()).toBeLessThan(4_000);
    await rest();
    expect(paragraphs()).toBe(4_000);
    expect(reader.scrollTop).toBe(2_000);
    expect(positions).toEqual([2_000 / (4_000 * LINE)]);
  });

  it("keeps its scroll offset while a streamed answer grows", () => {
    const answer = (n: number) => (
      <TeleprompterStage label="Answer" text={Array.from({ length: n }, (_, i) => `Line ${i}.`).join("\n\n")} document={false}
        ready growing active prefs={PREFS} onPrefs={() => {}} />
    );
    const view = render(answer(40));
    const reader = screen.getByRole("region", { name: "Answer" });
    Object.defineProperty(reader, "clientHeight", { value: HEIGHT });
    Object.defineProperty(reader, "scrollHeight", { get: () => reader.querySelectorAll("p").length * LINE + HEIGHT });
    reader.scrollTop = 800;
    fireEvent.wheel(reader);
    fireEvent.scroll(reader);
    for (const n of [60, 80, 120]) {
      view.rerender(answer(n));
      expect(reader.querySelectorAll("p")).toHaveLength(n);
      expect(reader.scrollTop).toBe(800);
    }
  });

  it("neither goes back to the top nor stops at the end of what is shown so far", async () => {
    vi.useFakeTimers();
    const { reader, paragraphs, rest } = mountLong(() => {}, 0);
    const shown = paragraphs();
    reader.scrollTop = shown * LINE;
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await advance(50);
    expect(screen.getByRole("button", { name: "Pause" })).not.toBeNull();
    expect(reader.scrollTop).toBeGreaterThanOrEqual(shown * LINE);
    await rest();
    expect(paragraphs()).toBe(4_000);
    expect(screen.getByRole("button", { name: "Pause" })).not.toBeNull();
  });
});
