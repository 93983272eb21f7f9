// The overlay's chat composer: the message field, its quotes, screenshots and files, the transcript-context switch, and Send or Stop.

import { useEffect, useLayoutEffect, useRef, useState, type FormEvent, type MutableRefObject } from "react";
import { ArrowUp, FileText, Paperclip, Square, X } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { ACCEPT_ATTRIBUTE, MAX_FILES } from "./chatFiles";
import { canSend, composerPlaceholder, overLimitNote } from "./chatDisplay";
import { cutText, MAX_QUOTE, type Quote } from "./chatModel";
import { QuoteLabel } from "./ChatThread";
import type { ChatColumnProps } from "./ChatColumn";

function QuotePill({ quote, onRemove, onEdit }: { quote: Quote; onRemove: () => void; onEdit: (text: string) => void }) {
  const [editing, setEditing] = useState<string | null>(null);
  if (editing !== null) {
    const commit = () => {
      onEdit(cutText(editing.trim(), MAX_QUOTE));
      setEditing(null);
    };
    return (
      <li className="pill pill--quote">
        <input
          aria-label="Edit quote"
          autoFocus
          value={editing}
          onChange={(e) => setEditing(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              commit();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setEditing(null);
            }
          }}
        />
      </li>
    );
  }
  return (
    <li className="pill pill--quote">
      <button type="button" className="pill__body" onClick={() => setEditing(quote.text)}>
        <QuoteLabel quote={quote} /> “{quote.text}”
      </button>
      <button type="button" className="pill__remove" aria-label="Remove quote" onClick={onRemove}>
        <X className="icon" size={12} aria-hidden="true" />
      </button>
    </li>
  );
}

/** What the composer takes of the column, and the thread's `following`: a message sent sets it, so the thread follows its end again. */
export type ChatComposerProps = Pick<
  ChatColumnProps,
  | "quotes"
  | "text"
  | "note"
  | "screenshots"
  | "onRemoveScreenshot"
  | "files"
  | "readingFiles"
  | "onAttach"
  | "onRemoveFile"
  | "focusRequests"
  | "streaming"
  | "onText"
  | "onRemoveQuote"
  | "onEditQuote"
  | "onSend"
  | "onStop"
  | "focusBinding"
  | "contextSwitch"
> & { following: MutableRefObject<boolean> };

export function ChatComposer({ following, ...props }: ChatComposerProps) {
  const composer = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (props.focusRequests > 0) composer.current?.focus();
  }, [props.focusRequests]);

  // The message field grows with its content.
  useLayoutEffect(() => {
    const field = composer.current;
    if (!field) return;
    field.style.height = "auto";
    field.style.height = `${field.scrollHeight}px`;
  }, [props.text]);

  const composerState = {
    text: props.text,
    quotes: [...props.quotes],
    screenshots: props.screenshots.length,
    files: [...props.files],
    readingFiles: props.readingFiles,
  };
  const sendable = canSend(composerState);
  const overLimit = overLimitNote(composerState);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (props.streaming) return;
    following.current = true;
    props.onSend();
  };

  return (
    <form className="composer" onSubmit={submit}>
      {(props.files.length > 0 || props.screenshots.length > 0 || props.quotes.length > 0) && (
        <ul className="composer__pills">
          {props.files.map((f) => (
            <li key={f.id} className="pill pill--file">
              <FileText className="icon" size={12} aria-hidden="true" />
              {f.name}
              <button type="button" className="pill__remove" aria-label={`Remove file ${f.name}`} onClick={() => props.onRemoveFile(f.id)}>
                <X className="icon" size={12} aria-hidden="true" />
              </button>
            </li>
          ))}
          {props.screenshots.map((shot) => (
            <li key={shot.id} className="pill pill--shot" data-tooltip="A screenshot of your screen, sent with your next message. Olvarn is not in it.">
              <img src={shot.thumbnail} alt="Screenshot" />
              <button type="button" className="pill__remove" aria-label="Remove screenshot" onClick={() => props.onRemoveScreenshot(shot.id)}>
                <X className="icon" size={12} aria-hidden="true" />
              </button>
            </li>
          ))}
          {props.quotes.map((q) => (
            <QuotePill key={q.id} quote={q} onRemove={() => props.onRemoveQuote(q.id)} onEdit={(text) => props.onEditQuote(q.id, text)} />
          ))}
        </ul>
      )}
      {overLimit !== null && <p className="composer__note">{overLimit}</p>}
      {props.readingFiles && <p className="composer__note">Reading files…</p>}
      {props.note !== null && (
        <p className="composer__note" data-testid="composer-note">
          {props.note}
        </p>
      )}
      {props.contextSwitch !== null && (
        <div className="context-switch">
          <label
            className="switch"
            data-tooltip="Use recent speech and relevant earlier excerpts from this meeting. Turning off stops adding context to future messages; previous answers stay in chat."
          >
            <input type="checkbox" role="switch" checked={props.contextSwitch.on} onChange={props.contextSwitch.onToggle} />
            Transcript context
          </label>
          {props.contextSwitch.on && props.contextSwitch.status !== null && <span className="hint">{props.contextSwitch.status}</span>}
        </div>
      )}
      <div className="composer__row">
        <button
          type="button"
          className="icon-button composer__attach"
          aria-label="Attach files"
          data-tooltip="Attach text files (TXT, Markdown, CSV, JSON or code)"
          disabled={props.readingFiles || props.files.length >= MAX_FILES}
          onClick={() => fileInput.current?.click()}
        >
          <Paperclip className="icon" size={16} aria-hidden="true" />
        </button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          accept={ACCEPT_ATTRIBUTE}
          data-testid="attach-input"
          onChange={(e) => {
            const chosen = [...(e.target.files ?? [])];
            e.target.value = "";
            if (chosen.length > 0) props.onAttach(chosen);
            composer.current?.focus();
          }}
        />
        <textarea
          ref={composer}
          aria-label="Message Olvarn"
          rows={1}
          data-tooltip="Type your question or follow-up. Press Enter to send, or Shift+Enter for a new line."
          data-shortcut="focusComposer"
          placeholder={composerPlaceholder(focused, props.screenshots.length, props.quotes.length, props.focusBinding)}
          value={props.text}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onChange={(e) => props.onText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              if (!props.streaming && sendable) {
                following.current = true;
                props.onSend();
              }
            }
          }}
        />
        {/* Two elements, never one whose type changes: a stop's click re-renders before the
            button's own activation runs (Enter, Space, click()), which would then submit the draft. */}
        {props.streaming ? (
          <button
            key="stop"
            type="button"
            className="composer__send composer__send--stop"
            onClick={(e) => {
              // The button goes with the answer; a keyboard user goes on in the message field.
              const focused = document.activeElement === e.currentTarget;
              props.onStop();
              if (focused) composer.current?.focus();
            }}
          >
            <IconLabel icon={Square} label="Stop answer" size={14} />
          </button>
        ) : (
          <button key="send" type="submit" className="composer__send" disabled={!sendable}>
            <IconLabel icon={ArrowUp} label="Send message" />
          </button>
        )}
      </div>
    </form>
  );
}
