// The one modal dialog of the front end: a backdrop over the page (drawn into the document's body), a panel that stays inside the
// viewport at any window size (its body scrolls, its title and buttons stay), focus moved in when
// it opens, held inside while it is open and given back when it closes, and Escape and a click on
// the backdrop closing it unless `dismissable` is false (an action that must finish is running).
// A dialog with a field to type in is not closed by a click on the backdrop, so a stray click
// beside it never throws away what was typed; Escape and its own buttons still close it.
// A dialog that sends something is a form (`onSubmit`): Enter in a field and a submit button among
// its actions both send it. A question that interrupts the user is an `alertdialog`.
//
// Usage:
//   {open && (
//     <Modal title="Restart transcript?" onClose={close} dismissable={!busy} returnFocus={openerRef}
//            actions={<><button onClick={close}>Cancel</button><button onClick={run}>Restart</button></>}>
//       <p>The transcript so far is cleared…</p>
//     </Modal>
//   )}

import { useEffect, useId, useLayoutEffect, useRef, type FormEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { useScrollReach } from "../lib/useScrollReach";

export interface ModalProps {
  /** The dialog's heading and accessible name. */
  title: ReactNode;
  /** The heading's id, for callers that name the dialog from outside; one is made otherwise. */
  titleId?: string;
  /** The dialog's accessible name given as text on the dialog itself, in place of pointing at its heading. */
  label?: string;
  /** "alertdialog" for a question the user must answer before going on (unsaved text, a delete). */
  role?: "dialog" | "alertdialog";
  onClose: () => void;
  /** Makes the body and the actions one form, sent by Enter in a field or a submit button. */
  onSubmit?: (e: FormEvent<HTMLFormElement>) => void;
  /** Escape and the backdrop close the dialog (true unless given). */
  dismissable?: boolean;
  /** The element focused when the dialog opens; else one marked `autoFocus`, else the first control. */
  initialFocus?: RefObject<HTMLElement | null>;
  /** Where focus goes when the dialog closes; else the element focused before it opened. */
  returnFocus?: RefObject<HTMLElement | null>;
  /** The buttons at the foot of the dialog, which stay in view while the body scrolls. */
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

/** The elements Tab reaches. */
export const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The controls that take typed text. */
const TEXT_ENTRY =
  'textarea, [contenteditable=""], [contenteditable="true"], input:not([type]), input[type="text"], input[type="search"], input[type="email"], input[type="url"], input[type="tel"], input[type="password"], input[type="number"]';

/** The elements of `root` that Tab reaches, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hidden && el.closest("[inert]") === null);
}

export function Modal({ title, titleId, label, role = "dialog", onClose, onSubmit, dismissable = true, initialFocus, returnFocus, actions, className, children }: ModalProps) {
  const madeId = useId();
  const headingId = titleId ?? `${madeId}-title`;
  const panel = useRef<HTMLDivElement>(null);
  // A body taller than the panel scrolls, and the keyboard reaches it to scroll it.
  const body = useRef<HTMLDivElement>(null);
  const bodyScrolls = useScrollReach(body);
  const pressedOnBackdrop = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const dismissableRef = useRef(dismissable);
  dismissableRef.current = dismissable;
  // Read while the dialog first renders, before a control inside it takes focus.
  const opener = useRef(typeof document === "undefined" ? null : document.activeElement);
  // Set as the dialog goes, so that giving focus back is not taken for focus leaving it.
  const closing = useRef(false);

  // Focus moves in as the dialog opens and goes back where it came from as it closes.
  useLayoutEffect(() => {
    closing.current = false;
    const before = opener.current instanceof HTMLElement ? opener.current : null;
    const node = panel.current;
    if (node && !node.contains(document.activeElement)) {
      const first = initialFocus?.current ?? focusableIn(node).find((el) => el !== body.current) ?? node;
      first.focus();
    }
    return () => {
      closing.current = true;
      const back = returnFocus?.current ?? before;
      if (back && back.isConnected) back.focus();
    };
    // The targets are read once, when the dialog opens and when it closes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Focus that lands outside the dialog while it is open (a click behind it, a page script)
  // comes back in.
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const node = panel.current;
      if (closing.current || !node || !(e.target instanceof Node) || node.contains(e.target)) return;
      // Another dialog opened over this one keeps its own focus.
      if (e.target instanceof Element && e.target.closest('[aria-modal="true"]')) return;
      (focusableIn(node)[0] ?? node).focus();
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, []);

  // Focus that fell to the page's body without landing anywhere (the focused button was disabled
  // while the dialog works) still answers to the keys: Escape closes, Tab comes back in. Only the
  // topmost dialog takes them.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const node = panel.current;
      if (!node || (e.key !== "Escape" && e.key !== "Tab")) return;
      if (document.activeElement !== null && document.activeElement !== document.body) return;
      const open = document.querySelectorAll('[aria-modal="true"]');
      if (open[open.length - 1] !== node) return;
      e.stopPropagation();
      if (e.key === "Escape") {
        if (dismissableRef.current) closeRef.current();
        return;
      }
      e.preventDefault();
      const items = focusableIn(node);
      ((e.shiftKey ? items[items.length - 1] : items[0]) ?? node).focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      // The dialog takes the key: a menu or tooltip behind it does not see it.
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      if (dismissable) closeRef.current();
      return;
    }
    if (e.key !== "Tab" || !panel.current) return;
    const items = focusableIn(panel.current);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !panel.current.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !panel.current.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  const content = (
    <>
      <div
        ref={body}
        className="modal__body"
        {...(bodyScrolls ? { tabIndex: 0, role: "region", "aria-labelledby": headingId } : {})}
      >
        {children}
      </div>
      {actions !== undefined && <div className="modal__actions">{actions}</div>}
    </>
  );

  // Drawn at the end of the document, above every panel: a dialog opened from inside a scrolling
  // or clipped column is never clipped or painted under its neighbours.
  return createPortal(
    <div
      className="modal-backdrop"
      data-testid="modal-backdrop"
      onPointerDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        // Only a click that began and ended on the backdrop closes: a text selection dragged out
        // of the panel does not.
        const onBackdrop = e.target === e.currentTarget && pressedOnBackdrop.current;
        pressedOnBackdrop.current = false;
        if (onBackdrop && dismissable && !panel.current?.querySelector(TEXT_ENTRY)) closeRef.current();
      }}
    >
      <div
        ref={panel}
        role={role}
        aria-modal="true"
        {...(label !== undefined ? { "aria-label": label } : { "aria-labelledby": headingId })}
        tabIndex={-1}
        className={className ? `modal ${className}` : "modal"}
        onKeyDown={onKeyDown}
      >
        <h2 id={headingId} className="modal__title">
          {title}
        </h2>
        {onSubmit ? (
          <form className="modal__form" onSubmit={onSubmit}>
            {content}
          </form>
        ) : (
          content
        )}
      </div>
    </div>,
    document.body,
  );
}
