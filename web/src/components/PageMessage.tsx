import { useEffect } from "react";

export interface PageMessageValue {
  tone: "error" | "success" | "info";
  text: string;
}

export const SUCCESS_CLOSE_MS = 6_000;

const MARKS = { error: "!", success: "✓", info: "i" } as const;

/** One page message in a polite status region; a success message closes itself after 6 s. */
export function PageMessage({ message, onClose }: { message: PageMessageValue | null; onClose: () => void }) {
  useEffect(() => {
    if (message?.tone !== "success") return;
    const timer = window.setTimeout(onClose, SUCCESS_CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, [message, onClose]);
  return (
    <div role="status" aria-live="polite" className="page-message-region">
      {message && (
        <div className={`page-message page-message--${message.tone}`}>
          <span aria-hidden="true" className="page-message__mark">
            {MARKS[message.tone]}
          </span>
          <span className="page-message__text">{message.text}</span>
          <button type="button" aria-label="Dismiss message" onClick={onClose}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}
