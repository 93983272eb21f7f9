// The chat column of the overlay: the alerts, the conversation toolbar, the thread with the card
// exchanges from the call and their actions (ChatThread), the call guide, and the composer with
// its quotes, screenshots and attached files (ChatComposer).

import { useLayoutEffect, useMemo, useRef } from "react";
import { ChevronLeft, ChevronRight, Focus, Lightbulb, MessageSquarePlus, PanelRightOpen } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import type { Vyr } from "./vyrs";
import type { Guide } from "./callGuide";
import { useScrollReach } from "../lib/useScrollReach";
import type { Screenshot } from "./screenshots";
import { activeConversation, type ChatStore } from "./chatStore";
import { useStoreSelector, type Store } from "../lib/store";
import type { ChatFile, ChatState, Quote } from "./chatModel";
import { ChatThread, type ExchangeActions } from "./ChatThread";
import { ChatComposer } from "./ChatComposer";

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
  guide: { vyrs: Store<readonly Vyr[]>; find: (vyrs: readonly Vyr[]) => Guide | null; onTurnOn: () => void };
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
function CallGuide({ vyrs, find, onTurnOn, compact }: ChatColumnProps["guide"] & { compact: boolean }) {
  const guide = useStoreSelector(vyrs, find, sameGuide);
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

export function ChatColumn(props: ChatColumnProps) {
  const actions = useExchangeActions(props);
  const following = useRef(true);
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
      <ChatComposer {...props} following={following} />
    </section>
  );
}
