import { fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal } from "./Modal";

/** A page with an opener button and a dialog of a field and two buttons, opened by the button. */
function Page({ dismissable = true, onClose, field = "text" }: { dismissable?: boolean; onClose?: () => void; field?: "text" | "checkbox" }) {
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
          <input aria-label="Note" type={field} />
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

  const clickBackdrop = () => {
    const backdrop = screen.getByTestId("modal-backdrop");
    fireEvent.pointerDown(backdrop);
    fireEvent.click(backdrop);
  };

  it.each([
    ["Escape", "text", (dialog: HTMLElement) => fireEvent.keyDown(dialog, { key: "Escape" })],
    ["Cancel", "text", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["a click on the backdrop, without a field to type in", "checkbox", clickBackdrop],
  ] as const)("closes on %s and gives focus back to the opener", (_how, field, act) => {
    const { dialog, opener } = open({ field });
    act(dialog);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("keeps a dialog with a field to type in open on a click on the backdrop, so what was typed stays", () => {
    const onClose = vi.fn();
    open({ onClose });
    const note = screen.getByRole("textbox", { name: "Note" });
    fireEvent.change(note, { target: { value: "half a sentence" } });
    clickBackdrop();
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole("textbox", { name: "Note" }) as HTMLInputElement).value).toBe("half a sentence");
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

  it("sends its form from a submit button among its actions, and only then", () => {
    const onSubmit = vi.fn((e: { preventDefault: () => void }) => e.preventDefault());
    render(
      <Modal
        title="Rename"
        onClose={() => {}}
        onSubmit={onSubmit}
        actions={
          <>
            <button type="button">Cancel</button>
            <button type="submit">Save</button>
          </>
        }
      >
        <input aria-label="Name" />
      </Modal>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    // The field and the buttons are in the one form.
    expect(screen.getByRole("textbox", { name: "Name" }).closest("form")).toBe(screen.getByRole("button", { name: "Save" }).closest("form"));
  });

  it("is an alert dialog named by its label when asked, and moves focus to the given control", () => {
    const target = { current: null as HTMLButtonElement | null };
    render(
      <Modal title="Delete “a”?" label="Delete “a”?" role="alertdialog" onClose={() => {}} initialFocus={target} actions={<><button type="button">Cancel</button><button type="button" ref={(b) => void (target.current = b)}>Delete</button></>} />,
    );
    const dialog = screen.getByRole("alertdialog", { name: "Delete “a”?" });
    expect([dialog.getAttribute("aria-label"), dialog.getAttribute("aria-modal")]).toEqual(["Delete “a”?", "true"]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Delete" }));
  });

  describe("with focus fallen to the page's body (its focused button was disabled meanwhile)", () => {
    const fallen = (props: Parameters<typeof Page>[0] = {}) => {
      const opened = open(props);
      (document.activeElement as HTMLElement).blur();
      expect(document.activeElement).toBe(document.body);
      return opened;
    };

    it.each([
      ["Tab", false, "Note"],
      ["Shift+Tab", true, "Restart"],
    ])("brings %s back into the dialog", (_key, shiftKey, name) => {
      fallen();
      fireEvent.keyDown(document.body, { key: "Tab", shiftKey });
      expect(document.activeElement).toBe(screen.getByRole(name === "Note" ? "textbox" : "button", { name }));
    });

    it.each([
      [true, 1],
      [false, 0],
    ])("closes on Escape when it may be dismissed (%s)", (dismissable, closes) => {
      const onClose = vi.fn();
      const behind = vi.fn();
      window.addEventListener("keydown", behind);
      try {
        fallen({ dismissable, onClose });
        fireEvent.keyDown(document.body, { key: "Escape" });
        expect(onClose).toHaveBeenCalledTimes(closes);
        expect(screen.queryByRole("dialog") === null).toBe(closes === 1);
        expect(behind).not.toHaveBeenCalled();
      } finally {
        window.removeEventListener("keydown", behind);
      }
    });

    it("leaves the keys to the dialog on top when two are open", () => {
      const under = vi.fn();
      const over = vi.fn();
      render(
        <>
          <Modal title="Under" onClose={under}><button type="button">Under button</button></Modal>
          <Modal title="Over" onClose={over}><button type="button">Over button</button></Modal>
        </>,
      );
      (document.activeElement as HTMLElement).blur();
      fireEvent.keyDown(document.body, { key: "Tab" });
      expect(document.activeElement).toBe(screen.getByRole("button", { name: "Over button" }));
      (document.activeElement as HTMLElement).blur();
      fireEvent.keyDown(document.body, { key: "Escape" });
      expect([under.mock.calls.length, over.mock.calls.length]).toEqual([0, 1]);
    });
  });
});
