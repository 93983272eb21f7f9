import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TourEnd, TourStep } from "./tourRules";
import { TourRunner } from "./TourRunner";

const STEPS: TourStep[] = [
  { id: "one", target: "body", title: "First", body: "Centred." },
  { id: "two", target: "#present", title: "Second", body: "Blocked target." },
  { id: "three", target: "#never", title: "Third", body: "Never there.", waitMs: 200 },
  { id: "four", target: "#present", title: "Fourth", body: "Used target.", waitFor: "Press it." },
];

function Harness({ onEnd }: { onEnd: (how: TourEnd) => void }) {
  const [index, setIndex] = useState(0);
  return (
    <>
      <button id="present" type="button">
        Target
      </button>
      <span data-testid="index">{index}</span>
      <TourRunner steps={STEPS} index={index} onIndexChange={setIndex} onEnd={onEnd} variant="page" run />
    </>
  );
}

let now = 0;
beforeEach(() => {
  now = 0;
  vi.spyOn(performance, "now").mockImplementation(() => now);
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((fn) => window.setTimeout(() => fn(now), 16) as unknown as number);
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => window.clearTimeout(id));
});
afterEach(() => vi.useRealTimers());

async function frames(ms: number) {
  for (let t = 0; t < ms; t += 16) {
    now += 16;
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

const tooltip = () => document.querySelector("[data-tour-tooltip]");

describe("tour runner", () => {
  it("marks targets, skips a missing one in the direction of travel and ends as done past the last step", async () => {
    const onEnd = vi.fn();
    render(<Harness onEnd={onEnd} />);
    await frames(50);
    expect(tooltip()?.getAttribute("data-tour-step")).toBe("one");
    expect(tooltip()?.textContent).toContain("1 of 4");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await frames(50);
    const target = document.getElementById("present")!;
    expect(tooltip()?.getAttribute("data-tour-step")).toBe("two");
    expect([target.hasAttribute("data-tour-active"), target.hasAttribute("data-tour-block")]).toEqual([true, true]);

    // Forward: step three never finds its target and the tour moves on to four.
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    // Past the step's wait on the page clock; the next frame that runs then moves the tour on.
    await frames(400);
    await waitFor(() => expect(screen.getByTestId("index").textContent).toBe("3"));
    // The new step's tooltip is drawn once its target is found, a frame or more after the move.
    await waitFor(() => expect(tooltip()?.getAttribute("data-tour-step")).toBe("four"));
    expect(tooltip()?.textContent).toContain("Press it.");
    expect([target.hasAttribute("data-tour-active"), target.hasAttribute("data-tour-block")]).toEqual([true, false]);
    expect(screen.queryByRole("button", { name: "Skip tour" })).toBeNull();

    // Backward: Back from four skips three again, to two.
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await frames(400);
    await waitFor(() => expect(screen.getByTestId("index").textContent).toBe("1"));
    await waitFor(() => expect(tooltip()?.getAttribute("data-tour-step")).toBe("two"));

    fireEvent.click(screen.getByRole("button", { name: "Skip tour" }));
    expect(onEnd).toHaveBeenLastCalledWith("skipped");
  });

  it("takes focus on each step, on the control a step asks for, and gives it back when the tour ends", async () => {
    const onEnd = vi.fn();
    const steps = [STEPS[0]!, STEPS[3]!];
    function Page({ run }: { run: boolean }) {
      const [index, setIndex] = useState(0);
      return (
        <>
          <button id="present" type="button">
            Target
          </button>
          <button type="button">Before</button>
          <TourRunner steps={steps} index={index} onIndexChange={setIndex} onEnd={onEnd} variant="page" run={run} />
        </>
      );
    }
    const view = render(<Page run={false} />);
    screen.getByRole("button", { name: "Before" }).focus();
    view.rerender(<Page run />);
    await frames(50);
    // A step that asks for nothing: its own button, which Enter presses.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Next" })));
    fireEvent.click(document.activeElement!);
    await frames(50);
    // A step that asks to use its target: the target.
    await waitFor(() => expect(tooltip()?.getAttribute("data-tour-step")).toBe("four"));
    expect(document.activeElement).toBe(document.getElementById("present"));
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onEnd).toHaveBeenCalledWith("done");
    screen.getByRole("button", { name: "Done" }).focus();
    view.rerender(<Page run={false} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Before" }));
  });

  it("ends as done from the last step's primary button", async () => {
    const onEnd = vi.fn();
    render(<TourRunner steps={[STEPS[0]!]} index={0} onIndexChange={() => {}} onEnd={onEnd} variant="overlay" run />);
    await frames(50);
    expect(tooltip()?.className).toContain("tour-tooltip--overlay");
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onEnd).toHaveBeenCalledWith("done");
  });
});
