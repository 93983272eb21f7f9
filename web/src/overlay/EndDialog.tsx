// The overlay's "End this session?" dialog: quitting or returning to the dashboard in the desktop
// build, ending the session elsewhere. Cancel, Escape and the backdrop close it, and focus goes
// back to End.

import { useRef, type RefObject } from "react";
import { Modal } from "../components/Modal";

export interface EndDialogProps {
  /** The desktop build: the dialog offers quitting the program. */
  quits: boolean;
  onEnd: (how: "dashboard" | "quit") => void;
  onClose: () => void;
  /** The End button, which takes focus back when the dialog closes. */
  returnFocus: RefObject<HTMLElement | null>;
}

export function EndDialog({ quits, onEnd, onClose, returnFocus }: EndDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      title="End this session?"
      className="end-dialog"
      onClose={onClose}
      initialFocus={cancel}
      returnFocus={returnFocus}
      actions={
        <>
          <button type="button" ref={cancel} onClick={onClose}>
            Cancel
          </button>
          {quits ? (
            <>
              <button type="button" onClick={() => onEnd("dashboard")}>
                Return to dashboard
              </button>
              <button type="button" className="button--danger-solid" onClick={() => onEnd("quit")}>
                Quit Olvarn
              </button>
            </>
          ) : (
            <button type="button" className="button--danger-solid" onClick={() => onEnd("dashboard")}>
              End session
            </button>
          )}
        </>
      }
    >
      <p>
        {quits
          ? "Quit Olvarn, or go back to the dashboard to start another session. A saved meeting's notes are still written either way; find them in Meetings."
          : "This closes the overlay and ends the session."}
      </p>
    </Modal>
  );
}
