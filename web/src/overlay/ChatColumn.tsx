// The chat column of the overlay: the alerts, the conversation toolbar, the thread with the card
// exchanges from the call and their actions, and the composer with its quotes, screenshots and
// attached files. Answers are rendered as the program's Markdown subset, never as HTML.

import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type FormEvent, type MutableRefObject } from "react";
import { MarkdownView } from "../components/MarkdownView";
import { ArrowUp, ChevronLeft, ChevronRight, Copy, CornerDownRight, FileText, Focus, Gauge, Lightbulb, MessageCircleQuestion, MessageSquarePlus, PanelRightOpen, Paperclip, PenLine, RotateCcw, Sparkles, Square, X } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { Mascot } from "../components/Mascot";
import { Modal } from "../components/Modal";
import { NO_ANSWER_WRITTEN, VYR_STATUS_LABELS, type Citation, type Vyr } from "./cards";
import type { Guide } from "./callGuide";
import { sourceChips } from "./citationSource";
import { SourceDialog } from "./SourceDialog";
import { pressAndLand } from "./pressAndLand";
import { useScrollReach } from "../lib/useScrollReach";
import { ACCEPT_ATTRIBUTE, MAX_FILES } from "./chatFiles";
import {
  ANSWERS_USED_UP,
  canSend,
  composerPlaceholder,
  displayedAnswer,
  exchangeErrorText,
  knowledgeNotice,
  offersRetry,
  overLimitNote,
} from "./chatDisplay";
import type { Screenshot } from "./screenshots";
import { activeConversation, latestCompletedExchange, type ChatStore } from "./chatStore";
import { useStoreSelector, type Store } from "../lib/store";
import { cutText, MAX_QUOTE, type ChatFile, type ChatState, type Exchange, type Quote, type TranscriptContext } from "./chatModel";
import { windowOptionLabel } from "./transcript";
import { contextTurnHeading } from "./transcriptContext";

export interface ChatColumnProps {
  /** The conversations; the column reads them itself, so that a streamed answer renders the thread alone. */
  store: ChatStore;
  alerts: { text: string; kind: "warning" | "error" }[];
  answerAvailable: boolean;
  quotes: readonly Quote[];
  text: string;
  note: string | null;
  screenshots: readonly Screenshot[];
  onRemoveScreenshot: (id: string) => void;
  files: readonly ChatFile[];
  readingFiles: boolean;
  onAttach: (files: File[]) => void;
  onRemoveFile: (id: string) => void;
  focusRequests: number;
  unfocusedHint: string | null;
  /** The call guide, found from the cards as they change; `onTurnOn` runs its action. */
  guide: { cards: Store<readonly Vyr[]>; find: (cards: readonly Vyr[]) => Guide | null; onTurnOn: () => void };
  streaming: boolean;
  onText: (text: string) => void;
  onRemoveQuote: (id: string) => void;
  onEditQuote: (id: string, text: string) => void;
  onSend: () => void;
  onStop: () => void;
  onAnswer: (vyrId: string) => void;
  onCompose: (text: string) => void;
  onDismiss: (vyrId: string) => void;
  onNewConversation: () => void;
  onMove: (step: -1 | 1) => void;
  onRetry: (exchangeId: string) => void;
  onCopy: () => void;
  onFollowUp: () => void;
  /** The `focusComposer` binding as shown. */
  focusBinding: string;
  transcriptHidden: boolean;
  onToggleTranscript: () => void;
  /** The transcript-context switch, shown in live sessions only. */
  contextSwitch: { on: boolean; status: string | null; onToggle: () => void } | null;
  /** The account's answers usage text, for answers refused as used up. */
  answersUsageText: string | null;
  canRetry: boolean;
  /** Ends the session for Plan and usage; offered where answers are refused as used up. */
  onOpenPlan?: () => void;
  /** A small overlay: the alerts join the toolbar's row, one line each, and the call guide takes
   *  one line. */
  compact?: boolean;
}

/** The button that ends the session for Plan and usage, where a used-up allowance is told. */
export function PlanButton({ onOpenPlan }: { onOpenPlan: () => void }) {
  return (
    <button type="button" className="tool-button plan-button" data-tooltip="End this session and open Plan and usage." onClick={onOpenPlan}>
      <IconLabel icon={Gauge} label="Plan and usage" />
    </button>
  );
}

function QuoteLabel({ quote }: { quote: Quote }) {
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
type ExchangeActions = Pick<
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
const onCard = (button: HTMLElement) => button.closest<HTMLElement>("article.exchange");

function CardActions({ exchange, answerAvailable, onAnswer, onCompose, onDismiss }: { exchange: Exchange } & Pick<ExchangeActions, "answerAvailable" | "onAnswer" | "onCompose" | "onDismiss">) {
  const vyrId = exchange.vyrId!;
  if (!["suggested", "error", "stopped", "streaming"].includes(exchange.status)) return null;
  // The card of an ended run or session is gone from the native side: its question can still be composed.
  const live = !exchange.callEnded;
  if (!live && exchange.status !== "suggested") return null;
  return (
    <div className="card-actions">
      {exchange.status === "suggested" && answerAvailable && live && (
        <button type="button" className="tool-button tool-button--primary" data-tooltip="Suggest an answer to this question" onClick={(e) => pressAndLand(e.currentTarget, onCard, () => onAnswer(vyrId))}>
          <IconLabel icon={Sparkles} label="Answer" />
        </button>
      )}
      {exchange.status === "suggested" && (
        <button type="button" className="tool-button" data-tooltip="Edit this question in the composer" onClick={() => onCompose(exchange.quotes[0]?.text ?? "")}>
          <IconLabel icon={PenLine} label="Compose" />
        </button>
      )}
      {(exchange.status === "error" || exchange.status === "stopped") && answerAvailable && live && (
        <button type="button" className="tool-button" data-tooltip="Try this question again" onClick={(e) => pressAndLand(e.currentTarget, onCard, () => onAnswer(vyrId))}>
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
      {exchange.vyrId !== undefined && <CardActions exchange={exchange} {...actions} />}
    </article>
  );
});

/**
 * The exchange actions of the column: its callbacks wrapped once, each calling the one of the
 * latest render, and its values, which change the object only when they change.
 */
function useExchangeActions(props: ChatColumnProps): ExchangeActions {
  const current = useRef(props);
  useLayoutEffect(() => {
    current.current = props;
  });
  const callbacks = useMemo(
    () => ({
      onAnswer: (vyrId: string) => current.current.onAnswer(vyrId),
      onCompose: (text: string) => current.current.onCompose(text),
      onDismiss: (vyrId: string) => current.current.onDismiss(vyrId),
      onRetry: (exchangeId: string) => current.current.onRetry(exchangeId),
      onCopy: () => current.current.onCopy(),
      onFollowUp: () => current.current.onFollowUp(),
      openPlan: () => current.current.onOpenPlan?.(),
    }),
    [],
  );
  const { answerAvailable, streaming, canRetry, answersUsageText } = props;
  const plan = props.onOpenPlan !== undefined;
  return useMemo(() => {
    const { openPlan, ...rest } = callbacks;
    return { ...rest, onOpenPlan: plan ? openPlan : undefined, answerAvailable, streaming, canRetry, answersUsageText };
  }, [callbacks, plan, answerAvailable, streaming, canRetry, answersUsageText]);
}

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

/**
 * An alert at the top of the chat; where it is taller than its room it scrolls within itself, and
 * the keyboard reaches it then. Compact, it takes one line of the toolbar's row, and its whole
 * text shows as its tooltip on hover and on keyboard focus.
 */
function ChatAlert({ kind, text, compact }: { kind: ChatColumnProps["alerts"][number]["kind"]; text: string; compact: boolean }) {
  const box = useRef<HTMLParagraphElement>(null);
  const scrolls = useScrollReach(box);
  return (
    <p
      className={`alert alert--${kind}${compact ? " alert--compact" : ""}`}
      role={kind === "error" ? "alert" : "status"}
      ref={box}
      tabIndex={scrolls || compact ? 0 : undefined}
      data-tooltip={compact ? text : undefined}
    >
      {text}
    </p>
  );
}

const sameGuide = (a: Guide | null, b: Guide | null) => a === b || (a !== null && b !== null && a.text === b.text && a.turnOn === b.turnOn);

/**
 * The line that says why no questions are caught; it reads the cards itself, as the thread does.
 * Compact, its text takes one line beside its action and shows whole as its tooltip.
 */
function CallGuide({ cards, find, onTurnOn, compact }: ChatColumnProps["guide"] & { compact: boolean }) {
  const guide = useStoreSelector(cards, find, sameGuide);
  // Where the guide is taller than its room it scrolls within itself; the keyboard reaches it then.
  const box = useRef<HTMLDivElement>(null);
  const scrolls = useScrollReach(box);
  if (guide === null) return null;
  return (
    <div className={`call-guide${compact ? " call-guide--compact" : ""}`} role="status" ref={box} tabIndex={scrolls ? 0 : undefined}>
      <Lightbulb className="icon call-guide__icon" size={16} aria-hidden="true" />
      <span className="call-guide__text" tabIndex={compact ? 0 : undefined} data-tooltip={compact ? guide.text : undefined}>
        {guide.text}
      </span>
      {guide.turnOn !== undefined && (
        <button type="button" onClick={onTurnOn}>
          {guide.turnOn}
        </button>
      )}
    </div>
  );
}

// What the column reads of the chat besides the thread.
const activeIndexOf = (chat: ChatState) => chat.activeIndex;
const conversationCountOf = (chat: ChatState) => chat.conversations.length;
const activeEmptyOf = (chat: ChatState) => activeConversation(chat).exchanges.length === 0;

/** The keys that scroll a region. */
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

/**
 * How many of the newest exchanges the thread draws at first, and how many more each press of
 * Show earlier adds. The conversation keeps every exchange; only the drawing is bounded, so a long
 * meeting's thread costs the page what a short one's does.
 */
export const THREAD_WINDOW = 40;

/** The active conversation's exchanges: the part of the column a streamed answer renders. */
function ChatThread({ store, actions, following }: { store: ChatStore; actions: ExchangeActions; following: MutableRefObject<boolean> }) {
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
  return (
    <div
      className="chat-thread"
      ref={thread}
      data-testid="chat-thread"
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
          <p className="chat-empty__lead">Ask anything. Olvarn remembers this conversation until you start a new one.</p>
          <p className="hint">The first AI reply may take a little longer. Replies after that are usually faster.</p>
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
  );
}

export function ChatColumn(props: ChatColumnProps) {
  const actions = useExchangeActions(props);
  const composer = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const following = useRef(true);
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

  const position = useStoreSelector(props.store, activeIndexOf) + 1;
  const count = useStoreSelector(props.store, conversationCountOf);
  const empty = useStoreSelector(props.store, activeEmptyOf);

  return (
    <section className="chat-column" aria-label="Answers and chat">
      {!props.compact &&
        props.alerts.map((a, i) => (
          <ChatAlert key={i} kind={a.kind} text={a.text} compact={false} />
        ))}
      <div className="chat-toolbar">
        {/* Compact, the way between conversations shows once there is more than one. */}
        {(!props.compact || count > 1) && (
          <>
            <button type="button" className="icon-button" aria-label="Previous conversation" disabled={position <= 1} onClick={() => props.onMove(-1)}>
              <ChevronLeft className="icon" size={16} aria-hidden="true" />
            </button>
            {count > 1 && <span className="chat-toolbar__position">{`${position} / ${count}`}</span>}
            <button type="button" className="icon-button" aria-label="Next conversation" disabled={position >= count} onClick={() => props.onMove(1)}>
              <ChevronRight className="icon" size={16} aria-hidden="true" />
            </button>
          </>
        )}
        {props.compact &&
          props.alerts.map((a, i) => (
            <ChatAlert key={i} kind={a.kind} text={a.text} compact />
          ))}
        {props.unfocusedHint !== null && <p className="hint chat-toolbar__hint">{props.unfocusedHint}</p>}
        <span className="chat-toolbar__spacer" />
        <button
          type="button"
          className="tool-button"
          data-tooltip="Start a new conversation. This one stays in history."
          disabled={empty}
          onClick={props.onNewConversation}
        >
          <IconLabel icon={MessageSquarePlus} label="New" />
        </button>
        {props.transcriptHidden ? (
          <button type="button" className="tool-button" data-tooltip="Show the transcript again" onClick={props.onToggleTranscript}>
            <IconLabel icon={PanelRightOpen} label="Show transcript" />
          </button>
        ) : (
          <button type="button" className="tool-button" data-tooltip="Hide the transcript to focus on answers" onClick={props.onToggleTranscript}>
            <IconLabel icon={Focus} label="Focus on answers" />
          </button>
        )}
      </div>
      <ChatThread store={props.store} actions={actions} following={following} />
      <CallGuide {...props.guide} compact={props.compact === true} />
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
          {props.streaming ? (
            <button type="button" className="composer__send composer__send--stop" onClick={props.onStop}>
              <IconLabel icon={Square} label="Stop answer" size={14} />
            </button>
          ) : (
            <button type="submit" className="composer__send" disabled={!sendable}>
              <IconLabel icon={ArrowUp} label="Send message" />
            </button>
          )}
        </div>
      </form>
    </section>
  );
}
