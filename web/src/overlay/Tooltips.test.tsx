import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { DEFAULT_BINDINGS } from "../lib/shortcuts";
import { TooltipLayer } from "./Tooltips";

interface Drawn {
  first: boolean;
  hidden: boolean;
  /** A class that moves the controls (a streamed answer above them, a scrolled thread). */
  moved?: boolean;
}

/** An overlay with two controls; `set` changes what it draws. */
let set: (what: Drawn) => void = () => {};
function Overlay() {
  const root = useRef<HTMLElement>(null);
  const [what, setWhat] = useState<Drawn>({ first: true, hidden: false });
  set = setWhat;
  return (
    <main ref={root}>
      <div hidden={what.hidden} className={what.moved ? "moved" : undefined}>
        {what.first && (
          <button type="button" data-tooltip="First help">
            First
          </button>
        )}
        <button type="button" data-tooltip="Second help">
          Second
        </button>
      </div>
      <p>Nothing to tell</p>
      <TooltipLayer root={root} bindings={DEFAULT_BINDINGS} />
    </main>
  );
}

describe("the overlay's tooltips go with their element", () => {
  it.each<[string, (first: HTMLElement) => void]>([
    ["when the element leaves the page under the focus", () => act(() => set({ first: false, hidden: false }))],
    ["when the element is hidden under the focus", () => act(() => set({ first: true, hidden: true }))],
  ])("%s", async (_, change) => {
    render(<Overlay />);
    const first = screen.getByRole("button", { name: "First" });
    act(() => first.focus());
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("First help");
    change(first);
    await waitFor(() => expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull());
  });

  it("and moves with it, never over it", async () => {
    render(<Overlay />);
    const first = screen.getByRole("button", { name: "First" });
    // The page has no layout here: the button's box is told, 20 px high at 10 px, then at 40 px.
    let top = 10;
    first.getBoundingClientRect = () => ({ left: 100, top, width: 60, height: 20, right: 160, bottom: top + 20, x: 100, y: top, toJSON: () => ({}) });
    act(() => first.focus());
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).style.top).toBe("38px"));
    top = 40;
    act(() => set({ first: true, hidden: false, moved: true }));
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).style.top).toBe("68px"));
  });

  it("when the pointer moves on, at once, and shows the next element's after the pointer rests", async () => {
    render(<Overlay />);
    fireEvent.pointerOver(screen.getByRole("button", { name: "First" }));
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("First help"));
    fireEvent.pointerOver(screen.getByRole("button", { name: "Second" }));
    expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("Second help"));
    fireEvent.pointerOver(screen.getByText("Nothing to tell"));
    expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
  });
});
