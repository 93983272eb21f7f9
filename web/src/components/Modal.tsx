// The one modal dialog of the front end: a backdrop over the page (drawn into the document's body), a panel that stays inside the
// viewport at any window size (its body scrolls, its title and buttons stay), focus moved in when
// it opens, held inside while it is open and given back when it closes, and Escape and a click on
// the backdrop closing it unless `dismissable` is false (an action that must finish is running).
//
// Usage:
//   {open && (
//     <Modal title="Restart transcript?" onClose={close} dismissable={!busy} returnFocus={openerRef}
//            actions={<><button onClick={close}>Cancel</button><button onClick={run}>Restart</button></>}>
//       <p>The transcript so far is cleared…</p>
//     </Modal>
//   )}

import { useEffect, useId, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { useScrollReach } from "../lib/useScrollReach";

export interface ModalProps {
  /** The dialog's heading and accessible name. */
  title: ReactNode;
  /** The heading's id, for callers that name the dialog from outside; one is made otherwise. */
  titleId?: string;
  onClose: () => void;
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

/** The elements of `root` that Tab reaches, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hidden && el.closest("[inert]") === null);
}

export function Modal({ title, titleId, onClose, dismissable = true, initialFocus, returnFocus, actions, className, children }: ModalProps) {
  const madeId = useId();
  const headingId = titleId ?? `${madeId}-title`;
  const panel = useRef<HTMLDivElement>(null);
  // A body taller than the panel scrolls, and the keyboard reaches it to scroll it.
  const body = useRef<HTMLDivElement>(null);
  const bodyScrolls = useScrollReach(body);
  const pressedOnBackdrop = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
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
        if (onBackdrop && dismissable) closeRef.current();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        tabIndex={-1}
        className={className ? `modal ${className}` : "modal"}
        onKeyDown={onKeyDown}
      >
        <h2 id={headingId} className="modal__title">
          {title}
        </h2>
        <div
          ref={body}
          className="modal__body"
          {...(bodyScrolls ? { tabIndex: 0, role: "region", "aria-labelledby": headingId } : {})}
        >
          {children}
        </div>
        {actions !== undefined && <div className="modal__actions">{actions}</div>}
      </div>
    </div>,
    document.body,
  );
}
