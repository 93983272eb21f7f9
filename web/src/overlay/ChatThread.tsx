// The overlay's chat thread: the active conversation's exchanges, a vyr's actions and Show earlier; answers are the Markdown subset, never HTML.

import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { MarkdownView } from "../components/MarkdownView";
import { Copy, CornerDownRight, MessageCircleQuestion, PenLine, RotateCcw, Sparkles, X } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { Mascot } from "../components/Mascot";
import { Modal } from "../components/Modal";
import { NO_ANSWER_WRITTEN, VYR_STATUS_LABELS, type Citation } from "./vyrs";
import { sourceChips } from "./citationSource";
import { SourceDialog } from "./SourceDialog";
import { PlanButton } from "./PlanButton";
import { pressAndLand } from "./pressAndLand";
import { ANSWERS_USED_UP, displayedAnswer, exchangeErrorText, knowledgeNotice, offersRetry, threadNews, type ThreadSeen } from "./chatDisplay";
import { activeConversation, latestCompletedExchange, type ChatStore } from "./chatStore";
import { useStoreSelector } from "../lib/store";
import { useScrollReach } from "../lib/useScrollReach";
import type { Exchange, Quote, TranscriptContext } from "./chatModel";
import { windowOptionLabel } from "./transcript";
import { contextTurnHeading } from "./transcriptContext";
import type { ChatColumnProps } from "./ChatColumn";

/** Who said a quote, where it is known. */
export function QuoteLabel({ quote }: { quote: Quote }) {
  if (quote.speaker === undefined) return null;
  return <span className="quote__speaker">{quote.speaker === "them" ? "Them" : "You"}</span>;
}

function ContextDialog({ context, onClose }: { context: TranscriptContext; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  const section = (title: string, turns: TranscriptContext["recent"]) =>
    turns.length > 0 && (
      <section aria-label={title} className="context-dialog__section">
        <h3>{title}</h3>
        {turns.map((t) => (
          <p key={t.turnId} className="context-turn">
            <span className="context-turn__head">{contextTurnHeading(t)}</span> {t.text}
          </p>
        ))}
      </section>
    );
  return (
    <Modal
      title="Transcript context"
      className="context-dialog"
      onClose={onClose}
      initialFocus={close}
      actions={
        <button type="button" ref={close} onClick={onClose}>
          Close transcript context
        </button>
      }
    >
      <p>Excerpts selected when this message was sent.</p>
      {context.truncated && <p className="hint">Some excerpts were shortened to fit.</p>}
      {section("Earlier excerpts", context.earlier)}
      {section("Recent speech", context.recent)}
    </Modal>
  );
}

function QuestionBubble({ exchange }: { exchange: Exchange }) {
  const [contextOpen, setContextOpen] = useState(false);
  if (exchange.vyrId !== undefined) {
    return (
      <div className="bubble bubble--question bubble--call">
        <span className="bubble__head">
          <span className="bubble__label">
            <MessageCircleQuestion className="icon" size={14} aria-hidden="true" />
            Question from the call
          </span>
          {exchange.vyrStatus !== undefined && <span className={`status-chip status-chip--${exchange.vyrStatus}`}>{VYR_STATUS_LABELS[exchange.vyrStatus]}</span>}
        </span>
        <span className="bubble__text">
          <span className="visually-hidden">From the call: </span>
          {exchange.quotes[0]?.text ?? ""}
        </span>
      </div>
    );
  }
  const onlyTranscript = exchange.transcript !== undefined && exchange.question === "" && exchange.quotes.length === 0 && !exchange.files?.length && !exchange.screenshots?.length;
  return (
    <>
      {exchange.transcript && (
        <div className="bubble bubble--transcript">
          <p className="bubble__label">Latest {windowOptionLabel(exchange.transcript.seconds)} of the call</p>
          {exchange.transcript.lines.map((line, i) => (
            <blockquote key={i}>
              <span className="quote__speaker">{line.label}</span> {line.text}
            </blockquote>
          ))}
        </div>
      )}
      {!onlyTranscript && (
        <div className="bubble bubble--question">
          {exchange.screenshots && exchange.screenshots.length > 0 && (
            <p className="bubble__shots">{exchange.screenshots.length === 1 ? "1 screenshot" : `${exchange.screenshots.length} screenshots`}</p>
          )}
          {exchange.quotes.map((q) => (
            <blockquote key={q.id}>
              <QuoteLabel quote={q} /> {q.text}
            </blockquote>
          ))}
          {exchange.question !== "" && <p>{exchange.question}</p>}
          {exchange.transcriptContext && (
            <button type="button" className="badge" onClick={() => setContextOpen(true)}>
              Transcript context
            </button>
          )}
          {exchange.files && exchange.files.length > 0 && (
            <ul className="file-chips" aria-label="Attached files">
              {exchange.files.map((f) => (
                <li key={f.id} className="file-chip">
                  {f.name}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {contextOpen && exchange.transcriptContext && <ContextDialog context={exchange.transcriptContext} onClose={() => setContextOpen(false)} />}
    </>
  );
}

/**
 * What an exchange needs from the column besides itself. The callbacks stay the same objects for
 * the column's life, so that a change to one exchange renders that exchange only.
 */
export type ExchangeActions = Pick<
  ChatColumnProps,
  "answerAvailable" | "streaming" | "canRetry" | "answersUsageText" | "onAnswer" | "onCompose" | "onDismiss" | "onRetry" | "onCopy" | "onFollowUp" | "onOpenPlan"
>;

function AnswerBubble({
  exchange,
  latest,
  props,
}: {
  exchange: Exchange;
  latest: boolean;
  props: ExchangeActions;
}) {
  const [openSource, setOpenSource] = useState<Citation | null>(null);
  const chips = useMemo(() => sourceChips(exchange.citations), [exchange.citations]);
  if (exchange.status === "suggested") return null;
  const notice = knowledgeNotice(exchange.knowledge?.status);
  const shown = displayedAnswer(exchange.answer, exchange.citations);
  // White space alone is no answer: it would draw an empty bubble.
  const written = shown.trim() !== "";
  const waiting = !written && exchange.status === "streaming";
  // A card that finished without writing anything says so instead of showing an empty bubble.
  const unwritten = exchange.vyrId !== undefined && exchange.status === "done";
  const error = exchange.status === "error" ? exchangeErrorText(exchange, props.answersUsageText) : null;
  return (
    <div className={`bubble bubble--answer${error !== null ? " bubble--error" : ""}`} data-status={exchange.status}>
      <span className="bubble__name">Olvarn</span>
      {waiting ? (
        <p className="bubble__waiting">{exchange.preparingContext ? "Reading transcript context…" : "Thinking…"}</p>
      ) : written ? (
        <MarkdownView className="answer-text" text={shown} />
      ) : (
        unwritten && <p className="bubble__empty">{NO_ANSWER_WRITTEN}</p>
      )}
      {notice !== null && <p className="knowledge-notice">{notice}</p>}
      {chips.length > 0 && (
        <ul className="citations">
          {chips.map((chip) => (
            <li key={chip.key}>
              <button type="button" className="source-chip" aria-label={chip.accessibleName} onClick={() => setOpenSource(chip.citation)}>
                {chip.label}
              </button>
            </li>
          ))}
        </ul>
      )}
      {openSource !== null && <SourceDialog citation={openSource} onClose={() => setOpenSource(null)} />}
      {exchange.status === "streaming" && !waiting && <span className="caret" aria-hidden="true" />}
      {exchange.status === "stopped" && <p className="bubble__label">Stopped</p>}
      {latest && (
        <div className="answer-actions">
          <button type="button" className="tool-button" data-tooltip="Copy this answer to your clipboard." data-shortcut="copyAnswer" onClick={props.onCopy}>
            <IconLabel icon={Copy} label="Copy" />
          </button>
          <button
            type="button"
            className="tool-button"
            data-tooltip="Ask for more detail on this answer."
            data-shortcut="followUp"
            disabled={props.streaming}
            onClick={props.onFollowUp}
          >
            <IconLabel icon={CornerDownRight} label="Follow up" />
          </button>
        </div>
      )}
      {error !== null && (
        <p className="bubble__error" role="alert">
          {error}
        </p>
      )}
      {offersRetry(exchange) && props.canRetry && (
        <button type="button" className="tool-button" onClick={() => props.onRetry(exchange.id)}>
          <IconLabel icon={RotateCcw} label="Retry" />
        </button>
      )}
      {exchange.status === "error" && exchange.errorReason === ANSWERS_USED_UP && props.onOpenPlan && <PlanButton onOpenPlan={props.onOpenPlan} />}
    </div>
  );
}

// Answer and Ask again go away once pressed; focus stays on their card.
const vyrExchangeOf = (button: HTMLElement) => button.closest<HTMLElement>("article.exchange");

function VyrActions({ exchange, answerAvailable, onAnswer, onCompose, onDismiss }: { exchange: Exchange } & Pick<ExchangeActions, "answerAvailable" | "onAnswer" | "onCompose" | "onDismiss">) {
  const vyrId = exchange.vyrId!;
  if (!["suggested", "error", "stopped", "streaming"].includes(exchange.status)) return null;
  // The card of an ended run or session is gone from the native side: its question can still be composed.
  const live = !exchange.callEnded;
  if (!live && exchange.status !== "suggested") return null;
  return (
    <div className="card-actions">
      {exchange.status === "suggested" && answerAvailable && live && (
        <button type="button" className="tool-button tool-button--primary" data-tooltip="Suggest an answer to this question" onClick={(e) => pressAndLand(e.currentTarget, vyrExchangeOf, () => onAnswer(vyrId))}>
          <IconLabel icon={Sparkles} label="Answer" />
        </button>
      )}
      {exchange.status === "suggested" && (
        <button type="button" className="tool-button" data-tooltip="Edit this question in the composer" onClick={() => onCompose(exchange.quotes[0]?.text ?? "")}>
          <IconLabel icon={PenLine} label="Compose" />
        </button>
      )}
      {(exchange.status === "error" || exchange.status === "stopped") && answerAvailable && live && (
        <button type="button" className="tool-button" data-tooltip="Try this question again" onClick={(e) => pressAndLand(e.currentTarget, vyrExchangeOf, () => onAnswer(vyrId))}>
          <IconLabel icon={RotateCcw} label="Ask again" />
        </button>
      )}
      {live && (
        <button type="button" className="tool-button" data-tooltip="Remove this question from the conversation. It stays in Insights." onClick={() => onDismiss(vyrId)}>
          <IconLabel icon={X} label="Dismiss" />
        </button>
      )}
    </div>
  );
}

/** One exchange of the thread; rendered again only when it, its latest mark or the actions change. */
const ExchangeItem = memo(function ExchangeItem({ exchange, latest, actions }: { exchange: Exchange; latest: boolean; actions: ExchangeActions }) {
  return (
    <article className="exchange" tabIndex={-1} data-vyr-id={exchange.callEnded ? undefined : exchange.vyrId} data-status={exchange.status}>
      <QuestionBubble exchange={exchange} />
      <AnswerBubble exchange={exchange} latest={latest} props={actions} />
      {exchange.vyrId !== undefined && <VyrActions exchange={exchange} {...actions} />}
    </article>
  );
});

/** The keys that scroll a region. */
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

/**
 * How many of the newest exchanges the thread draws at first, and how many more each press of
 * Show earlier adds. The conversation keeps every exchange; only the drawing is bounded, so a long
 * meeting's thread costs the page what a short one's does.
 */
export const THREAD_WINDOW = 40;

/** The active conversation's exchanges: the part of the column a streamed answer renders. */
export function ChatThread({ store, actions, following }: { store: ChatStore; actions: ExchangeActions; following: MutableRefObject<boolean> }) {
  const conversation = useStoreSelector(store, activeConversation);
  const latest = latestCompletedExchange(conversation);
  const thread = useRef<HTMLDivElement>(null);
  // How many of the newest exchanges are drawn; another conversation starts from the window again.
  const [drawn, setDrawn] = useState({ conversation: conversation.id, count: THREAD_WINDOW });
  const drawnCount = drawn.conversation === conversation.id ? drawn.count : THREAD_WINDOW;
  const hidden = Math.max(0, conversation.exchanges.length - drawnCount);
  const shown = hidden > 0 ? conversation.exchanges.slice(hidden) : conversation.exchanges;
  // The distance from the thread's end when Show earlier was pressed: the earlier exchanges grow
  // the thread upwards and what the user was reading stays where it was.
  const fromEnd = useRef<number | null>(null);
  const showEarlier = () => {
    const node = thread.current;
    fromEnd.current = node ? node.scrollHeight - node.scrollTop : null;
    following.current = false;
    setDrawn({ conversation: conversation.id, count: drawnCount + THREAD_WINDOW });
  };
  useLayoutEffect(() => {
    const node = thread.current;
    if (fromEnd.current === null || !node) return;
    node.scrollTop = node.scrollHeight - fromEnd.current;
    fromEnd.current = null;
    // Focus goes on to the first exchange the press drew, not to the page when the button is gone
    // with the last of them; the reading position stays where it was.
    node.querySelector<HTMLElement>(":scope > article.exchange")?.focus({ preventScroll: true });
  }, [drawnCount]);
  // Once the thread follows its end again, a new exchange brings the drawing back to the window.
  const exchangeCount = conversation.exchanges.length;
  const seenCount = useRef(exchangeCount);
  useLayoutEffect(() => {
    const grew = exchangeCount > seenCount.current;
    seenCount.current = exchangeCount;
    if (grew && following.current && drawnCount > THREAD_WINDOW) setDrawn({ conversation: conversation.id, count: THREAD_WINDOW });
  }, [exchangeCount, drawnCount, conversation.id, following]);
  // Whether the next scroll is the user's: a wheel, a touch, a key or a press on the scroll bar.
  const byUser = useRef(false);
  const dragging = useRef(false);
  const userScrolls = () => {
    byUser.current = true;
  };
  // The thread follows its end while the user is near the bottom; another conversation follows again.
  useEffect(() => {
    following.current = true;
  }, [conversation.id, following]);
  useLayoutEffect(() => {
    if (following.current && thread.current) thread.current.scrollTop = thread.current.scrollHeight;
  }, [conversation.exchanges, conversation.id, following]);
  // A thread that changes size (a smaller window, a notice above it) or whose exchanges lay out
  // taller (a narrower column) keeps its end in view.
  const count = conversation.exchanges.length;
  useEffect(() => {
    const node = thread.current;
    if (!node || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (following.current) node.scrollTop = node.scrollHeight;
    });
    observer.observe(node);
    for (const child of node.children) observer.observe(child);
    return () => observer.disconnect();
  }, [following, count, drawnCount, conversation.id]);
  // A thread taller than its room, even one holding no control (the empty state in a small
  // window), is reached by the keyboard to scroll it.
  const scrolls = useScrollReach(thread);
  // What a screen reader hears: a new card and a finished answer, once each, from a region of
  // its own (the thread itself changes with every word of an answer).
  const seen = useRef<{ conversation: string; statuses: ThreadSeen } | null>(null);
  const [news, setNews] = useState("");
  useEffect(() => {
    const before = seen.current?.conversation === conversation.id ? seen.current.statuses : null;
    const next = threadNews(before, conversation.exchanges);
    seen.current = { conversation: conversation.id, statuses: next.seen };
    if (next.news !== null) setNews(next.news);
  }, [conversation]);
  return (
    <>
    <p className="visually-hidden" role="status" data-testid="chat-news">
      {news}
    </p>
    <div
      className="chat-thread"
      ref={thread}
      data-testid="chat-thread"
      {...(scrolls ? { tabIndex: 0, role: "region", "aria-label": "Chat messages" } : {})}
      // Only the user's own scrolling stops the thread following its end: the engine also moves
      // the thread as the window and the column change size, which must not.
      onWheel={userScrolls}
      onTouchMove={userScrolls}
      onKeyDown={(e) => {
        if (SCROLL_KEYS.has(e.key)) userScrolls();
      }}
      onPointerDown={(e) => {
        // A press on the thread itself, not on a control in it, is its scroll bar's; the drag
        // may end anywhere.
        if (e.target !== e.currentTarget) return;
        dragging.current = true;
        userScrolls();
        window.addEventListener(
          "pointerup",
          () => {
            dragging.current = false;
          },
          { once: true },
        );
      }}
      onScroll={(e) => {
        const t = e.currentTarget;
        if (t.scrollHeight - t.scrollTop - t.clientHeight <= 24) following.current = true;
        else if (byUser.current) following.current = false;
        byUser.current = dragging.current;
      }}
    >
      {conversation.exchanges.length === 0 && (
        <div className="chat-empty">
          <Mascot pose="withyou" className="chat-empty__mascot" />
          <div className="chat-empty__text">
            <p className="chat-empty__lead">Ask anything. Olvarn remembers this conversation until you start a new one.</p>
            <p className="hint">The first AI reply may take a little longer. Replies after that are usually faster.</p>
          </div>
        </div>
      )}
      {hidden > 0 && (
        <button type="button" className="tool-button chat-thread__earlier" data-tooltip="Show the earlier messages of this conversation." onClick={showEarlier}>
          {`Show ${Math.min(hidden, THREAD_WINDOW)} earlier`}
        </button>
      )}
      {shown.map((e) => (
        <ExchangeItem key={e.id} exchange={e} latest={e === latest} actions={actions} />
      ))}
    </div>
    </>
  );
}

