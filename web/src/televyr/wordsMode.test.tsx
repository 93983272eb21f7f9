import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TranscriptTurn } from "../overlay/transcript";
import type { ReadingPrefs } from "./prefs";
import { TeleprompterStage } from "./TeleprompterStage";

// A fake layout: every word of the script is its own paragraph, one 40 px line each.
const WORDS = (
  "harbour lantern meadow orchard pebble quarry ribbon saddle timber velvet walnut yonder anchor blossom canyon " +
  "dolphin ember falcon glacier hazel island jasmine kettle lagoon marble nectar oyster prairie quiver raven " +
  "summit thistle umber violet willow zephyr almond bramble cobalt dune"
).split(" ");
const LINE = 40;
const HEIGHT = 400;
const PREFS: ReadingPrefs = { wpm: 140, size: 32, voiceFollow: true, split: true };

let reader: HTMLElement;
const turn = (n: number, text: string): TranscriptTurn => ({ turnId: `you-1-${n}`, speaker: "you", text, isFinal: true, startMs: 0, endMs: 0 });

beforeEach(() => {
  (Range.prototype as unknown as { getBoundingClientRect: () => DOMRect }).getBoundingClientRect = function (this: Range) {
    const texts = [...reader.querySelectorAll(".teleprompter__text p")].map((p) => p.firstChild);
    const top = texts.indexOf(this.startContainer as ChildNode) * LINE - reader.scrollTop;
    return { top, bottom: top + 30, left: 0, right: 100, width: 100, height: 30, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
  };
});
afterEach(() => {
  delete (Range.prototype as unknown as { getBoundingClientRect?: unknown }).getBoundingClientRect;
  vi.useRealTimers();
});

function stage(turns: TranscriptTurn[]) {
  return (
    <TeleprompterStage
      label="Script"
      text={WORDS.join("\n\n")}
      ready
      active
      prefs={PREFS}
      onPrefs={() => {}}
      voice={{ offered: true, spoken: { micOn: true, streaming: true, turns } }}
    />
  );
}

describe("teleprompter stage following the words", () => {
  it("scrolls the last matched word to the reading line, ignoring turns from before", async () => {
    vi.useFakeTimers();
    const before = [turn(1, "anchor blossom canyon dolphin ember falcon glacier hazel")];
    const view = render(stage(before));
    reader = screen.getByRole("region", { name: "Script" });
    Object.defineProperty(reader, "clientHeight", { value: HEIGHT });
    Object.defineProperty(reader, "scrollHeight", { value: WORDS.length * LINE + HEIGHT });
    reader.getBoundingClientRect = () => ({ top: 0, bottom: HEIGHT, left: 0, right: 100, width: 100, height: HEIGHT, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(async () => vi.advanceTimersByTimeAsync(100));
    expect(reader.dataset.mode).toBe("words");
    // Without new words the text stands still, and says so after 1.2 s.
    await act(async () => vi.advanceTimersByTimeAsync(1500));
    expect(reader.scrollTop).toBe(0);
    expect(screen.getByRole("status").textContent).toBe("Waiting for your words");

    // The reader starts at the word under the line (index 3) and says the next eight words.
    view.rerender(stage([...before, turn(2, "ribbon saddle timber velvet walnut yonder anchor blossom")]));
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    const target = WORDS.indexOf("blossom") * LINE - HEIGHT * 0.3;
    expect(Math.abs(reader.scrollTop - target)).toBeLessThanOrEqual(2);
  });
});

describe("teleprompter stage following the words of a long script", () => {
  // Words no other word starts like, one paragraph each: far more than the first piece shown.
  const LONG = Array.from({ length: 6_000 }, (_, n) => `z${n.toString(26).replace(/\d/g, (d) => "qrstuvwxyz"[Number(d)] as string)}`);

  it("finds words said further down than what was shown when following started", async () => {
    vi.useFakeTimers();
    const turns = [turn(1, "")];
    const view = render(
      <TeleprompterStage label="Script" text={LONG.join("\n\n")} ready active prefs={PREFS} onPrefs={() => {}}
        voice={{ offered: true, spoken: { micOn: true, streaming: true, turns } }} />,
    );
    reader = screen.getByRole("region", { name: "Script" });
    Object.defineProperty(reader, "clientHeight", { value: HEIGHT });
    Object.defineProperty(reader, "scrollHeight", { get: () => reader.querySelectorAll(".teleprompter__text p").length * LINE + HEIGHT });
    reader.getBoundingClientRect = () => ({ top: 0, bottom: HEIGHT, left: 0, right: 100, width: 100, height: HEIGHT, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;
    const shown = () => reader.querySelectorAll(".teleprompter__text p").length;
    expect(shown()).toBeLessThan(LONG.length / 2);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(reader.dataset.mode).toBe("words");
    expect(shown()).toBeLessThan(LONG.length / 2);

    // The rest comes in; the user scrolls down to a word that was not shown, and reads on from there.
    await act(async () => vi.advanceTimersByTimeAsync(3_000));
    expect(shown()).toBe(LONG.length);
    const from = LONG.length - 100;
    reader.scrollTop = from * LINE - HEIGHT * 0.3;
    fireEvent.wheel(reader);
    fireEvent.scroll(reader);
    view.rerender(
      <TeleprompterStage label="Script" text={LONG.join("\n\n")} ready active prefs={PREFS} onPrefs={() => {}}
        voice={{ offered: true, spoken: { micOn: true, streaming: true, turns: [...turns, turn(2, LONG.slice(from, from + 10).join(" "))] } }} />,
    );
    await act(async () => vi.advanceTimersByTimeAsync(3_000));
    const target = (from + 9) * LINE - HEIGHT * 0.3;
    expect(Math.abs(reader.scrollTop - target)).toBeLessThanOrEqual(2);
  });
});
