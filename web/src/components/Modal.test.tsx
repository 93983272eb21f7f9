import { fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal } from "./Modal";

/** A page with an opener button and a dialog of two controls, opened by the button. */
function Page({ dismissable = true, onClose }: { dismissable?: boolean; onClose?: () => void }) {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const close = () => {
    onClose?.();
    setOpen(false);
  };
  return (
    <>
      <button type="button" ref={opener} onClick={() => setOpen(true)}>
        Open
      </button>
      <button type="button">Behind</button>
      {open && (
        <Modal
          title="Restart transcript?"
          onClose={close}
          dismissable={dismissable}
          returnFocus={opener}
          actions={
            <>
              <button type="button" onClick={close}>
                Cancel
              </button>
              <button type="button">Restart</button>
            </>
          }
        >
          <input aria-label="Note" />
        </Modal>
      )}
    </>
  );
}

function open(props: Parameters<typeof Page>[0] = {}) {
  render(<Page {...props} />);
  const opener = screen.getByRole("button", { name: "Open" });
  opener.focus();
  fireEvent.click(opener);
  return { dialog: screen.getByRole("dialog", { name: "Restart transcript?" }), opener };
}

describe("modal dialog", () => {
  it("is named by its title, modal, and takes focus on its first control", () => {
    const { dialog } = open();
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Note" }));
  });

  it("holds focus inside: Tab from the last control wraps to the first, Shift+Tab from the first to the last", () => {
    const { dialog } = open();
    const note = screen.getByRole("textbox", { name: "Note" });
    const restart = screen.getByRole("button", { name: "Restart" });
    restart.focus();
    fireEvent.keyDown(restart, { key: "Tab" });
    expect(document.activeElement).toBe(note);
    fireEvent.keyDown(note, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(restart);
    // Focus pushed behind the dialog comes back into it.
    screen.getByRole("button", { name: "Behind" }).focus();
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it.each([
    ["Escape", (dialog: HTMLElement) => fireEvent.keyDown(dialog, { key: "Escape" })],
    [
      "a click on the backdrop",
      () => {
        const backdrop = screen.getByTestId("modal-backdrop");
        fireEvent.pointerDown(backdrop);
        fireEvent.click(backdrop);
      },
    ],
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
  ])("closes on %s and gives focus back to the opener", (_how, act) => {
    const { dialog, opener } = open();
    act(dialog);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it.each([
    ["taller than the panel", 400, true],
    ["that fits", 100, false],
  ])("lets the keyboard reach a body %s, while focus still starts on the first control", (_case, height, reached) => {
    // The page lays nothing out: the body's content is as tall as the case says, its box 100 px.
    const sizes = (el: Element) => (el.classList.contains("modal__body") ? { scroll: height, client: 100 } : { scroll: 0, client: 0 });
    const scroll = vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return sizes(this).scroll;
    });
    const client = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return sizes(this).client;
    });
    try {
      open();
      const body = document.querySelector(".modal__body") as HTMLElement;
      expect([body.tabIndex, body.getAttribute("role")]).toEqual(reached ? [0, "region"] : [-1, null]);
      if (reached) expect(screen.getByRole("region", { name: "Restart transcript?" })).toBe(body);
      expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Note" }));
    } finally {
      scroll.mockRestore();
      client.mockRestore();
    }
  });

  it("stays open on a click inside the panel and on a press that began inside it and ended on the backdrop", () => {
    const { dialog } = open();
    fireEvent.click(dialog);
    const backdrop = screen.getByTestId("modal-backdrop");
    fireEvent.pointerDown(dialog);
    fireEvent.click(backdrop);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("ignores Escape and the backdrop while it may not be dismissed, and keeps Escape from the page behind", () => {
    const onClose = vi.fn();
    const behind = vi.fn();
    window.addEventListener("keydown", behind);
    try {
      const { dialog } = open({ dismissable: false, onClose });
      fireEvent.keyDown(dialog, { key: "Escape" });
      const backdrop = screen.getByTestId("modal-backdrop");
      fireEvent.pointerDown(backdrop);
      fireEvent.click(backdrop);
      expect(onClose).not.toHaveBeenCalled();
      expect(screen.getByRole("dialog")).toBeTruthy();
      expect(behind).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keydown", behind);
    }
  });
});
