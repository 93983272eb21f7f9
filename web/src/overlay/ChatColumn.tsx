// The chat column of the overlay: the alerts, the conversation thread with the card exchanges
// from the call and their actions, and the composer with its quotes.

import { useEffect, useRef, type FormEvent } from "react";
import { displayBinding } from "../lib/shortcuts";
import type { Vyr } from "./cards";
import type { Screenshot } from "./screenshots";
import { activeConversation, latestCompletedExchange, type ChatState, type Exchange, type Quote } from "./chatStore";

export interface ChatColumnProps {
  chat: ChatState;
  alerts: { text: string; kind: "warning" | "error" }[];
  answerAvailable: boolean;
  quotes: readonly Quote[];
  text: string;
  note: string | null;
  screenshots: readonly Screenshot[];
  onRemoveScreenshot: (id: string) => void;
  focusRequests: number;
  unfocusedHint: string | null;
  guide: { text: string; action?: { label: string; run: () => void } } | null;
  streaming: boolean;
  onText: (text: string) => void;
  onRemoveQuote: (id: string) => void;
  onSend: () => void;
  onStop: () => void;
  onAnswer: (vyrId: string) => void;
  onCompose: (text: string) => void;
  onDismiss: (vyrId: string) => void;
  onNewConversation: () => void;
  onRetry: (exchangeId: string) => void;
  onCopy: (answer: string) => void;
  onFollowUp: () => void;
  vyrs: readonly Vyr[];
  sendBinding: string;
}

function QuestionBubble({ exchange }: { exchange: Exchange }) {
  if (exchange.vyrId !== undefined) {
    return (
      <div className="bubble bubble--question bubble--call">
        <span className="bubble__label">Question from the call</span>
        <span className="visually-hidden">From the call: </span>
        {exchange.quotes[0]?.text ?? ""}
      </div>
    );
  }
  return (
    <div className="bubble bubble--question">
      {exchange.transcript && <p className="bubble__label">Sent the latest {exchange.transcript.seconds} s of the call.</p>}
      {exchange.quotes.map((q) => (
        <blockquote key={q.id}>
          {q.speaker === "them" ? "Them: " : q.speaker === "you" ? "You: " : ""}
          {q.text}
        </blockquote>
      ))}
      {exchange.question !== "" && <p>{exchange.question}</p>}
    </div>
  );
}

function AnswerBubble({ exchange }: { exchange: Exchange }) {
  if (exchange.status === "suggested") return null;
  if (exchange.status === "error") {
    return (
      <div className="bubble bubble--answer bubble--error" role="alert">
        {exchange.answer !== "" && <p>{exchange.answer}</p>}
        <p>{exchange.error ?? "Could not get an answer. Please retry."}</p>
      </div>
    );
  }
  return (
    <div className="bubble bubble--answer" data-status={exchange.status}>
      {exchange.answer === "" && exchange.status === "streaming" ? <p>Thinking…</p> : <p className="answer-text">{exchange.answer}</p>}
      {exchange.status === "stopped" && <p className="bubble__label">Stopped</p>}
      {exchange.citations && exchange.citations.length > 0 && (
        <ul className="citations">
          {exchange.citations.map((c, i) => (
            <li key={i}>
              {c.source.name}
              {c.page !== null ? `, page ${c.page}` : ""}: “{c.quote}”
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function CardActions({ exchange, answerAvailable, onAnswer, onCompose, onDismiss }: { exchange: Exchange } & Pick<ChatColumnProps, "answerAvailable" | "onAnswer" | "onCompose" | "onDismiss">) {
  const vyrId = exchange.vyrId!;
  if (!["suggested", "error", "stopped", "streaming"].includes(exchange.status)) return null;
  return (
    <div className="card-actions">
      {exchange.status === "suggested" && answerAvailable && (
        <button type="button" title="Suggest an answer to this question" onClick={() => onAnswer(vyrId)}>
          Answer
        </button>
      )}
      {exchange.status === "suggested" && (
        <button type="button" title="Edit this question in the composer" onClick={() => onCompose(exchange.quotes[0]?.text ?? "")}>
          Compose
        </button>
      )}
      {(exchange.status === "error" || exchange.status === "stopped") && answerAvailable && (
        <button type="button" title="Try this question again" onClick={() => onAnswer(vyrId)}>
          Ask again
        </button>
      )}
      <button type="button" title="Remove this question from the conversation. It stays in Insights." onClick={() => onDismiss(vyrId)}>
        Dismiss
      </button>
    </div>
  );
}

export function ChatColumn(props: ChatColumnProps) {
  const conversation = activeConversation(props.chat);
  const latest = latestCompletedExchange(conversation);
  const composer = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (props.focusRequests > 0) composer.current?.focus();
  }, [props.focusRequests]);
  useEffect(() => {
    if (thread.current) thread.current.scrollTop = thread.current.scrollHeight;
  }, [conversation.exchanges]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    props.onSend();
  };

  return (
    <section className="chat-column" aria-label="Chat">
      {props.alerts.map((a, i) => (
        <p key={i} className={`alert alert--${a.kind}`} role={a.kind === "error" ? "alert" : "status"}>
          {a.text}
        </p>
      ))}
      {props.unfocusedHint !== null && <p className="hint">{props.unfocusedHint}</p>}
      <div className="chat-thread" ref={thread} data-testid="chat-thread">
        {conversation.exchanges.map((e) => (
          <article key={e.id} className="exchange" data-vyr-id={e.vyrId} data-status={e.status}>
            <QuestionBubble exchange={e} />
            {e.vyrId !== undefined && <CardActions exchange={e} {...props} />}
            <AnswerBubble exchange={e} />
            {e.vyrId === undefined && e.status === "error" && e.errorReason !== "answers-used-up" && !props.streaming && (
              <button type="button" onClick={() => props.onRetry(e.id)}>
                Retry
              </button>
            )}
            {(e.status === "done" || e.status === "stopped") && e.answer.trim() !== "" && (
              <div className="answer-actions">
                <button type="button" onClick={() => props.onCopy(e.answer)}>
                  Copy
                </button>
                {e === latest && (
                  <button type="button" onClick={props.onFollowUp}>
                    Follow up
                  </button>
                )}
              </div>
            )}
          </article>
        ))}
      </div>
      {props.guide !== null && (
        <div className="call-guide" role="status">
          {props.guide.text}
          {props.guide.action && (
            <button type="button" onClick={props.guide.action.run}>
              {props.guide.action.label}
            </button>
          )}
        </div>
      )}
      <form className="composer" onSubmit={submit}>
        {props.quotes.length > 0 && (
          <ul className="composer__quotes">
            {props.quotes.map((q) => (
              <li key={q.id}>
                “{q.text}”
                <button type="button" aria-label="Remove quote" onClick={() => props.onRemoveQuote(q.id)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        {props.screenshots.length > 0 && (
          <ul className="composer__shots">
            {props.screenshots.map((shot) => (
              <li key={shot.id}>
                <img src={shot.thumbnail} alt="Screenshot" />
                <button type="button" aria-label="Remove screenshot" onClick={() => props.onRemoveScreenshot(shot.id)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        {props.note !== null && <p className="composer__note">{props.note}</p>}
        <textarea
          ref={composer}
          aria-label="Message"
          placeholder="Ask Olvarn"
          value={props.text}
          onChange={(e) => props.onText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
              e.preventDefault();
              props.onSend();
            }
          }}
        />
        {props.streaming ? (
          <button type="button" onClick={props.onStop}>
            Stop
          </button>
        ) : (
          <button type="submit">Send</button>
        )}
        <button type="button" onClick={props.onNewConversation}>
          New chat
        </button>
        <span className="hint">Send transcript: {displayBinding(props.sendBinding)}</span>
      </form>
    </section>
  );
}
