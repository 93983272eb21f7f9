import { CircleAlert, CircleCheck, Info, X, type LucideIcon } from "lucide-react";
import { useEffect } from "react";

export interface PageMessageValue {
  tone: "error" | "success" | "info";
  text: string;
}

export const SUCCESS_CLOSE_MS = 6_000;

/** The mark of each tone: an alert, a check mark and an information sign. */
const MARKS: Record<PageMessageValue["tone"], LucideIcon> = { error: CircleAlert, success: CircleCheck, info: Info };

/** One page message in a polite status region; a success message closes itself after 6 s. */
export function PageMessage({ message, onClose }: { message: PageMessageValue | null; onClose: () => void }) {
  useEffect(() => {
    if (message?.tone !== "success") return;
    const timer = window.setTimeout(onClose, SUCCESS_CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, [message, onClose]);
  const Mark = message ? MARKS[message.tone] : null;
  return (
    <div role="status" aria-live="polite" className="page-message-region">
      {message && Mark && (
        <div className={`page-message page-message--${message.tone}`}>
          <span aria-hidden="true" className="page-message__mark" data-tone={message.tone}>
            <Mark className="icon" size={18} strokeWidth={2} aria-hidden="true" focusable="false" />
          </span>
          <span className="page-message__text">{message.text}</span>
          <button type="button" className="icon-button" aria-label="Dismiss message" onClick={onClose}>
            <X className="icon" size={16} aria-hidden="true" focusable="false" />
          </button>
        </div>
      )}
    </div>
  );
}
