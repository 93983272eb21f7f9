// The meeting session page on "/session/:id": the window goes into meeting-overlay mode, listening
// runs, the live transcript and the answer cards appear, and the user chats with the assistant.
// Leaving the page stops listening and returns the window to main mode. Every way the page ends
// its session (leaving, End session, end-and-quit, sign-out) first stops a running answer as Stop
// does, so that it is recorded before the session ends. The page wires the hooks and draws: the
// panels (`usePanels`), the composer (`useComposer`) and the call guide (`callGuide`) keep their
// own state and rules.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { onAccountReset } from "../lib/auth";
import { invoke, isDesktop } from "../lib/bridge";
import { displayBinding, keysOtherProgramsLoseText, matchesShortcut, takenShortcutTexts } from "../lib/shortcuts";
import { sameItems, useStoreSelector, type Store } from "../lib/store";
import { readTakenKeysNamed, TRANSCRIPT_WINDOW_CHOICES, writeTakenKeysNamed } from "../lib/storage";
import { callGuide, SILENCE_MS } from "./callGuide";
import { isVisibleVyr, type DetectionMode, type Vyr } from "./vyrs";
import { cancelMemoryPasses, createChatEngine, enterSessionChat, type ChatTransport } from "./chatEngine";
import { ChatColumn } from "./ChatColumn";
import { observeChatLengths } from "./chatLengths";
import {
  activeConversation,
  composeAgentKey,
  moveActive,
  newConversation,
  overlayChatStore,
  setAgent,
  typedQuestionStreaming,
  type ChatStore,
} from "./chatStore";
import type { ChatState } from "./chatModel";
import { editionOf, layoutClasses, layoutFor, useBarSqueeze, useElementSize } from "./overlayLayout";
import { ColumnSplitter } from "./ColumnSplitter";
import { ResizeGrip } from "./ResizeGrip";
import { TooltipLayer } from "./Tooltips";
import { useUsageLimits } from "./usageLimits";
import { channelLight, channelTooltip, sourceDescription, sourceKey, type Channel } from "./listening";
import { useMeetingSave } from "./meetingSave";
import { Camera, ChevronDown, ChevronUp, Ellipsis, Mic, PhoneOff, Send, Volume2 } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { EndDialog } from "./EndDialog";
import { OverlayMenu } from "./OverlayMenu";
import { windowOptionLabel, type TranscriptTurn } from "./transcript";
import { TranscriptPanel } from "./TranscriptPanel";
import { useComposer } from "./useComposer";
import { useListening, type ListeningDriver } from "./useListening";
import { useOverlayWindow } from "./useOverlayWindow";
import { TRANSCRIPT_RANGE, usePanels, type OverlayHints } from "./usePanels";
import { KeepOnTopButton, OverlayPanelsGate, useShortcutBindings, useWindowControlKeys } from "./WindowControls";
import { OverlayTeleVyr, useAssistantWaiting, useTeleVyrTab, ViewTabs, type ViewTab } from "../televyr/overlayTab";
import type { Source } from "../televyr/memory";
import { useScreenshots } from "./screenshots";
import { useVyrs, type VyrDriver } from "./useVyrs";
import { focusIndicator } from "./windowFocus";
import "./overlay.css";


export interface OverlayAgent {
  id: string;
  name: string;
  detectionMode: DetectionMode;
  transcriptWindow: number;
}

/** A session that runs on sample content: listening, cards and chat come from these, never the native side. */
export interface OverlayPractice {
  listening: ListeningDriver;
  vyrs: VyrDriver;
  chat: { store: ChatStore; transport: ChatTransport };
  ui?: OverlayHints;
}

export interface SessionOverlayProps {
  sessionId: string;
  save: boolean;
  agent: OverlayAgent | null;
  source: { kind: "system" } | { kind: "app"; id: string; name: string };
  account: { name: string; email: string };
  quits: boolean;
  actionError: string | null;
  onSaveChange: (save: boolean) => void;
  /** Ends the session: to the dashboard, out of the program, or to Plan and usage. */
  onEnd: (how: "dashboard" | "quit" | "plan") => void;
  practice?: OverlayPractice;
  onSignOut?: () => void;
  signingOut?: boolean;
  /** The script the session was started with: the overlay opens on TeleVyr. */
  script?: string | null;
}

const VIEW_TABS: readonly ViewTab[] = [
  { view: "assistant", tooltip: "Open the AI assistant and call transcript ({switchView})." },
  { view: "televyr", tooltip: "Open your scripts and manual notes ({switchView}). Play or pause the teleprompter with {televyrPlay}." },
];

const engine = createChatEngine(overlayChatStore);
// Signing out leaves no conversation behind for the next account.
onAccountReset(() => {
  engine.stop();
  overlayChatStore.reset();
});
// The overlay's conversation lengths are counted from the first overlay page of the page load.
let lengthsObserved = false;
// The application's name is asked once per process; a failure means the normal edition.
let edition: Promise<"normal" | "mavrel"> | null = null;
function readEdition(): Promise<"normal" | "mavrel"> {
  edition ??= invoke("plugin:app|name").then(editionOf, () => "normal" as const);
  return edition;
}

// What the page itself reads of the transcript; it renders again when these change, not per word.
function heardThem(turns: readonly TranscriptTurn[]): boolean {
  return turns.some((t) => t.speaker === "them" && t.text.trim() !== "");
}
function latestThemTurn(turns: readonly TranscriptTurn[]): string {
  let latest = "";
  for (const t of turns) if (t.speaker === "them" && t.text.trim() !== "") latest = t.turnId;
  return latest;
}

// What the page and its parts read of the cards and the chat. A streamed answer changes its card
// and its exchange many times a second; the page reads only facts that its words leave alone, and
// the parts that show more read it themselves, so that the words render the card, not the page.
const anyVyrWaiting = (list: readonly Vyr[]) => list.some(isVisibleVyr);
const vyrIdsOf = (list: readonly Vyr[]) => list.map((v) => v.vyrId);
const answeredIdsOf = (chat: ChatState) =>
  activeConversation(chat)
    .exchanges.filter((x) => x.answer.trim() !== "")
    .map((x) => x.id);
/** The newest exchange when it failed with a reason from the server, else null. */
function failedWithReasonOf(chat: ChatState): string | null {
  const exchanges = activeConversation(chat).exchanges;
  const newest = exchanges[exchanges.length - 1];
  return newest?.status === "error" && newest.errorReason !== undefined ? newest.id : null;
}
const conversationAgentOf = (chat: ChatState) => activeConversation(chat).agent;

/** The view tabs with the assistant's waiting dot, which follows the cards and the answers. */
function OverlayViewTabs({ vyrs, chat, view, collapsed, televyrSource, onSelect }: {
  vyrs: Store<readonly Vyr[]>;
  chat: ChatStore;
  view: ViewTab["view"];
  collapsed: boolean;
  televyrSource: Source | null;
  onSelect: (view: ViewTab["view"]) => void;
}) {
  const vyrIds = useStoreSelector(vyrs, vyrIdsOf, sameItems);
  const answeredIds = useStoreSelector(chat, answeredIdsOf, sameItems);
  const waiting = useAssistantWaiting({ view, collapsed, televyrSource, vyrIds, answeredIds });
  const tabs = useMemo(() => VIEW_TABS.map((t) => (t.view === "assistant" ? { ...t, waiting } : t)), [waiting]);
  return <ViewTabs tabs={tabs} view={view} onSelect={onSelect} tour="views" />;
}

export function SessionOverlay(props: SessionOverlayProps) {
  const native = isDesktop();
  const { practice } = props;
  // A practice session runs its own listening, cards and chat, also outside the desktop shell.
  const live = native || practice !== undefined;
  const store = practice?.chat.store ?? overlayChatStore;
  const practiceChat = practice?.chat;
  const practiceEngine = useMemo(() => (practiceChat ? createChatEngine(practiceChat.store, practiceChat.transport) : null), [practiceChat]);
  const chatEngine = practiceEngine ?? engine;
  const hints = practice?.ui;
  const panels = usePanels(hints);
  const { collapsed, motion, expand, setTranscriptHidden } = panels;
  const mainRef = useRef<HTMLElement>(null);
  const [mavrel, setMavrel] = useState(false);
  useEffect(() => {
    if (!native) return;
    let live = true;
    void readEdition().then((e) => {
      if (live) setMavrel(e === "mavrel");
    });
    return () => {
      live = false;
    };
  }, [native]);
  const size = useElementSize(mainRef);
  const barRef = useRef<HTMLElement>(null);
  const [everListened, setEverListened] = useState(false);
  const [heardFrom, setHeardFrom] = useState<readonly string[]>([]);
  const [agentError, setAgentError] = useState<string | null>(null);
  const [agentMode, setAgentMode] = useState(false);
  const bindings = useShortcutBindings();

  const agentKey = composeAgentKey(props.agent?.id ?? null);
  // A new session starts with no answer running from an earlier one.
  useLayoutEffect(() => {
    enterSessionChat(store, props.sessionId);
  }, [store, props.sessionId]);
  useLayoutEffect(() => {
    store.update((s) => setAgent(s, agentKey));
  }, [store, agentKey]);
  useEffect(() => () => practiceEngine?.stop(), [practiceEngine]);
  // Memory passes end with the page.
  useEffect(() => () => cancelMemoryPasses(), []);
  useEffect(() => {
    if (!native || lengthsObserved) return;
    lengthsObserved = true;
    observeChatLengths(overlayChatStore, "overlay");
  }, [native]);
  // A new session starts with nothing heard yet.
  useLayoutEffect(() => {
    setEverListened(false);
    setHeardFrom([]);
  }, [props.sessionId]);

  // Ending the session: a running answer is stopped and recorded first.
  const stopAnswer = useCallback(() => chatEngine.stop(), [chatEngine]);
  const end = (how: "dashboard" | "quit" | "plan") => {
    stopAnswer();
    props.onEnd(how);
  };
  const endRef = useRef(end);
  endRef.current = end;
  const openPlan = useCallback(() => endRef.current("plan"), []);
  const { onSignOut } = props;
  const signOut = useMemo(
    () =>
      onSignOut &&
      (() => {
        stopAnswer();
        onSignOut();
      }),
    [onSignOut, stopAnswer],
  );
  const win = useOverlayWindow({ native, onLeave: stopAnswer, onUpdateInstalling: () => end("dashboard") });
  const televyr = useTeleVyrTab(props.script ?? null, {
    collapsed,
    onExpand: expand,
    onPlay: panels.closeMenu,
  });
  // A tutorial step that asks for a view shows it, with the panels out.
  const showView = televyr.setView;
  useEffect(() => {
    if (!hints?.view) return;
    expand();
    showView(hints.view);
  }, [hints, showView, expand]);
  // Bringing the assistant forward: the panels expand on the assistant view.
  const bringForward = useCallback(() => {
    expand();
    showView("assistant");
  }, [showView, expand]);
  // A channel switched on shows the transcript on the assistant view, leaving the panels as they are.
  const showTranscript = useCallback(() => {
    setTranscriptHidden(false);
    setEverListened(true);
    showView("assistant");
  }, [showView, setTranscriptHidden]);
  const listening = useListening({ native, onChannelOn: showTranscript, ...(practice ? { driver: practice.listening } : {}) });
  // The screenshot's arrival focuses the composer; the composer is made below from its list.
  const focusComposerRef = useRef<() => void>(() => {});
  const onShotArrived = useCallback(() => focusComposerRef.current(), []);
  const shots = useScreenshots({
    native,
    overlayReady: win.overlayReady,
    share: win.status,
    binding: displayBinding(bindings.screenshot ?? ""),
    onArrived: onShotArrived,
  });
  const vyrs = useVyrs({ native, transcript: listening.transcript, onBringForward: bringForward, store, ...(practice ? { driver: practice.vyrs } : {}) });
  const meeting = useMeetingSave({
    native,
    sessionId: props.sessionId,
    agentId: props.agent?.id ?? null,
    save: props.save,
    overlayReady: win.overlayReady,
    onUserChange: props.onSaveChange,
  });
  const streaming = useStoreSelector(store, typedQuestionStreaming);
  const composer = useComposer({
    native,
    live,
    overlayReady: win.overlayReady,
    sessionId: props.sessionId,
    store,
    engine: chatEngine,
    agentKey,
    recordTo: meeting.recordTo,
    shots,
    transcript: listening.transcript,
    streaming,
    agentWindow: props.agent?.transcriptWindow,
    sendBinding: displayBinding(bindings.sendTranscript ?? ""),
    onBringForward: bringForward,
  });
  const focusComposer = composer.focus;
  focusComposerRef.current = focusComposer;

  // Each new listening run starts with no cards.
  const { clear: clearVyrs } = vyrs;
  useEffect(() => {
    if (listening.startId > 0) clearVyrs();
  }, [listening.startId, clearVyrs]);
  useEffect(() => {
    if (listening.status.transcribe.them || listening.status.transcribe.you) setEverListened(true);
  }, [listening.status.transcribe.them, listening.status.transcribe.you]);

  // The agent and the start source are handed over once the overlay is ready.
  const { applySessionAgent } = vyrs;
  const { applySessionSource } = listening;
  const agentId = props.agent?.id ?? null;
  const agentDetection = props.agent?.detectionMode ?? null;
  const startAppId = props.source.kind === "app" ? props.source.id : null;
  const startAppName = props.source.kind === "app" ? props.source.name : null;
  useEffect(() => {
    if (!live || !win.overlayReady) return;
    let current = true;
    void applySessionAgent(agentId, agentDetection).then((ok) => {
      if (!current) return;
      setAgentError(
        !ok && agentId !== null
          ? "Questions from the call use Olvarn's rules: this agent couldn't be set for them. End the session and start again to retry."
          : null,
      );
      setAgentMode(ok && agentId !== null && agentDetection !== null);
    });
    return () => {
      current = false;
    };
  }, [live, win.overlayReady, agentId, agentDetection, applySessionAgent]);
  const { setError: setListeningError } = listening;
  useEffect(() => {
    if (!live || !win.overlayReady) return;
    let current = true;
    void applySessionSource(startAppId).then((ok) => {
      if (current && !ok && startAppName !== null) {
        setListeningError(`Olvarn is listening to all system audio. ${startAppName} wasn't available when this session started.`);
      }
    });
    return () => {
      current = false;
    };
  }, [live, win.overlayReady, startAppId, startAppName, applySessionSource, setListeningError]);

  const [televyrSource, setTeleVyrSource] = useState<Source | null>(null);

  const status = listening.status;
  const themTurn = useStoreSelector(listening.transcript, heardThem);
  // The sources the other side was heard from in this session, each marked by a new line of theirs
  // while it was the source; a restarted transcript keeps them.
  const latestThem = useStoreSelector(listening.transcript, latestThemTurn);
  const currentSource = sourceKey(listening.source);
  const seenThem = useRef("");
  useEffect(() => {
    if (latestThem === "" || latestThem === seenThem.current) return;
    seenThem.current = latestThem;
    setHeardFrom((list) => (list.includes(currentSource) ? list : [...list, currentSource]));
  }, [latestThem, currentSource]);
  const heard = heardFrom.includes(currentSource);
  const answerAvailable =
    live &&
    win.overlayReady &&
    !(vyrs.availability.limit && !vyrs.availability.limit.answers) &&
    status.state !== "idle" &&
    status.state !== "stopping" &&
    themTurn &&
    !vyrs.requesting;

  const requestVyr = useCallback(
    (vyrId: string | null) => {
      bringForward();
      void vyrs.requestVyr(vyrId);
    },
    [vyrs, bringForward],
  );
  const { compose } = composer;

  // In-window shortcuts.
  const answerRef = useRef({ answerAvailable, requestVyr });
  answerRef.current = { answerAvailable, requestVyr };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (bindings.answer && matchesShortcut(e, bindings.answer)) {
        e.preventDefault();
        if (answerRef.current.answerAvailable) answerRef.current.requestVyr(null);
      } else if (bindings.focusComposer && matchesShortcut(e, bindings.focusComposer)) {
        e.preventDefault();
        focusComposer();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [bindings, focusComposer]);
  useWindowControlKeys(win, bindings);

  // Nothing new heard from the other side for 45 s while it is transcribed.
  const [silent, setSilent] = useState(false);
  const watchSilence = live && status.transcribe.them && status.state === "listening";
  useEffect(() => {
    setSilent(false);
    if (!watchSilence) return;
    const timer = window.setTimeout(() => setSilent(true), SILENCE_MS + 50);
    return () => window.clearTimeout(timer);
  }, [watchSilence, latestThem]);

  const limits = useUsageLimits({ native, status, vyrLimit: vyrs.availability.limit });
  const blockedByLimit = limits.blockedText !== null;
  // The usage summary is read again once when the newest exchange fails with a server reason.
  const failedWithReason = useStoreSelector(store, failedWithReasonOf);
  const conversationAgent = useStoreSelector(store, conversationAgentOf);
  const { refresh: refreshUsage } = limits;
  useEffect(() => {
    if (failedWithReason !== null && native) void refreshUsage({ quiet: true });
  }, [failedWithReason, native, refreshUsage]);
  const { setTranscription } = listening;
  // The call guide reads the cards in the chat column, where it is shown.
  const findGuide = useCallback(
    (list: readonly Vyr[]) =>
      live ? callGuide({ status, source: listening.source, availability: vyrs.availability, vyrs: list, blockedByLimit, everListened, heard, silent }) : null,
    [live, status, listening.source, vyrs.availability, blockedByLimit, everListened, heard, silent],
  );
  const turnOnThem = useCallback(() => void setTranscription("them", true), [setTranscription]);
  const guide = useMemo(() => ({ vyrs: vyrs.list, find: findGuide, onTurnOn: turnOnThem }), [vyrs.list, findGuide, turnOnThem]);

  // The desktop shortcuts another program holds, asked once overlay mode is ready; and, in the first
  // session only, the keys this session takes from other programs.
  const [takenIds, setTakenIds] = useState<readonly string[]>([]);
  const [nameLostKeys] = useState(() => native && !readTakenKeysNamed());
  useEffect(() => {
    if (!native || !win.overlayReady) return;
    if (nameLostKeys) writeTakenKeysNamed();
    let current = true;
    invoke("get_taken_shortcuts").then(
      (reply) => {
        if (current && Array.isArray(reply)) setTakenIds(reply.filter((id): id is string => typeof id === "string"));
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [native, win.overlayReady, nameLostKeys]);
  const lostKeys = nameLostKeys && win.overlayReady ? keysOtherProgramsLoseText(bindings) : null;

  const alerts: { text: string; kind: "warning" | "error" }[] = [];
  if (lostKeys !== null) alerts.push({ text: `${lostKeys} Change them in Settings, Keybindings.`, kind: "warning" });
  for (const text of takenShortcutTexts(takenIds, bindings)) alerts.push({ text, kind: "warning" });
  if (win.status.kind === "warning") alerts.push({ text: `${win.status.message} Chat content may appear in screen captures.`, kind: "warning" });
  if (win.controlError !== null) alerts.push({ text: win.controlError, kind: "warning" });
  if (win.focusError !== null) alerts.push({ text: `Focus tracking is unavailable: ${win.focusError}`, kind: "warning" });
  if (listening.error !== null) alerts.push({ text: listening.error, kind: "error" });
  if (vyrs.error !== null && vyrs.error !== vyrs.availability.limit?.message) alerts.push({ text: vyrs.error, kind: "error" });
  if (props.actionError !== null) alerts.push({ text: props.actionError, kind: "warning" });

  const toggleVyr = displayBinding(bindings.toggleVyr ?? "");
  const { label: focusLabel, tooltip: focusTitle } = focusIndicator(win.windowFocused, win.focusError, toggleVyr);
  const togglePanels = displayBinding(bindings.togglePanels ?? "");
  const vyrWaiting = useStoreSelector(vyrs.list, anyVyrWaiting);
  const panelsTitle = collapsed
    ? vyrWaiting
      ? `Show panels (${togglePanels}). A vyr is waiting.`
      : `Show the assistant and TeleVyr panels (${togglePanels}).`
    : `Hide the panels to make room for your call (${togglePanels}). Listening continues.`;

  // The bar's labels give way when they do not fit the width; what else the bar holds decides the
  // width they need.
  const sized = layoutFor(size.width, size.height);
  const barContent = `${sized.noOptionalControls}|${mavrel}|${listening.source.kind === "app" ? `${listening.source.name}:${listening.source.gone}` : ""}`;
  const squeezed = useBarSqueeze(barRef, !sized.compact, size.width, barContent);
  const layout = squeezed ? { ...sized, compact: true } : sized;

  // Once the overlay is ready, focus starts on the message field, or on Show panels while the
  // panels are hidden, not on the page itself; focus the user already put somewhere stays there.
  const focusPlaced = useRef(false);
  useEffect(() => {
    if (focusPlaced.current || !win.overlayReady) return;
    const at = document.activeElement;
    if (at !== null && at !== document.body) {
      focusPlaced.current = true;
      return;
    }
    const target = collapsed ? panels.panelsButton.current : mainRef.current?.querySelector<HTMLElement>(".composer textarea");
    if (!target) return;
    // Marked as placed while it moves, so that it shows no tooltip: the user did not ask for one.
    target.dataset.placedFocus = "";
    target.focus({ preventScroll: true });
    delete target.dataset.placedFocus;
    if (document.activeElement === target) focusPlaced.current = true;
  });

  const channelButton = (channel: Channel, label: string) => {
    const on = status.transcribe[channel];
    const busy = listening.pending[channel];
    const blocked = !on ? limits.blockedText : null;
    const light = channelLight(status, channel);
    const waiting = busy || status.state === "stopping";
    return (
      <button
        type="button"
        className={`channel bar-button channel--${channel} channel--light-${light}`}
        aria-pressed={on}
        aria-busy={busy}
        // While its change is under way the button stays focusable, so that focus stays on it
        // after Space or Enter; only a page without listening disables it.
        aria-disabled={blocked !== null || waiting || undefined}
        disabled={!live || !win.overlayReady}
        data-tour={channel === "them" ? "system-audio" : "microphone"}
        data-tooltip={channelTooltip(status, channel, { native: live, overlayReady: win.overlayReady, blockedText: blocked })}
        onClick={() => {
          if (waiting) return;
          if (blocked !== null) {
            bringForward();
            setTranscriptHidden(false);
            return;
          }
          void listening.setTranscription(channel, !on);
        }}
      >
        <IconLabel icon={channel === "them" ? Volume2 : Mic} label={label} />
        <span className="channel__light" aria-hidden="true" />
      </button>
    );
  };

  return (
    <main
      ref={mainRef}
      className={`overlay ${layoutClasses(layout)}${win.windowFocused ? " overlay--focused" : ""}${mavrel ? " overlay--mavrel" : ""}`}
      data-session-id={props.sessionId}
      data-size={`${Math.round(size.width)}x${Math.round(size.height)}`}
      style={{ opacity: win.opacity / 100 }}
    >
      <h1 className="visually-hidden">Olvarn session</h1>
      <header className="overlay-bar" data-drag-region="true" ref={barRef}>
        <OverlayViewTabs vyrs={vyrs.list} chat={store} view={televyr.view} collapsed={collapsed} televyrSource={televyrSource} onSelect={televyr.setView} />
        <span className={`focus-state focus-state--${win.windowFocused === null ? "unknown" : win.windowFocused ? "focused" : "unfocused"}`} data-tooltip={focusTitle} data-testid="focus-state">
          {focusLabel}
        </span>
        {channelButton("them", "Transcribe system audio")}
        {channelButton("you", "Transcribe my microphone")}
        {listening.source.kind === "app" && (
          <span className={`source-chip${listening.source.gone ? "" : " source-chip--present"}`} data-tooltip={sourceDescription(listening.source)}>
            {listening.source.gone ? `${listening.source.name} closed` : `${listening.source.name} only`}
          </span>
        )}
        {!layout.noOptionalControls && (
        <>
        <button type="button" className="bar-button" data-tour="screenshot" disabled={!shots.button.enabled} data-tooltip={shots.button.title} onClick={() => void shots.take()}>
          <IconLabel icon={Camera} label="Screenshot" />
          {shots.list.length > 0 && (
            <span className="dot">
              <span className="visually-hidden">
                {shots.list.length === 1 ? "1 screenshot is waiting in your message." : `${shots.list.length} screenshots are waiting in your message.`}
              </span>
            </span>
          )}
        </button>
        <button type="button" className="bar-button" data-tour="send-transcript" disabled={!composer.sendState.enabled} data-tooltip={composer.sendState.title} onClick={composer.sendTranscript}>
          <IconLabel icon={Send} label="Send transcript" />
        </button>
        <select
          aria-label="Transcript duration"
          data-tooltip="Choose how much recent speech to send. Applies to this session only."
          value={composer.sendWindow}
          onChange={(e) => composer.setSendWindow(Number(e.target.value))}
        >
          {TRANSCRIPT_WINDOW_CHOICES.map((s) => (
            <option key={s} value={s}>
              {windowOptionLabel(s)}
            </option>
          ))}
        </select>
        </>
        )}
        <span className="overlay-bar__spacer" />
        {mavrel && (
          <span className="edition-badge" data-tooltip="This is mavrel+, not Olvarn">
            mavrel+
          </span>
        )}
        <KeepOnTopButton win={win} />
        <button type="button" className="bar-button" ref={panels.panelsButton} data-tour="panels" data-tooltip={panelsTitle} onClick={panels.toggle}>
          <IconLabel icon={collapsed ? ChevronDown : ChevronUp} label={collapsed ? "Show panels" : "Hide panels"} />
        </button>
        <button
          type="button"
          className="bar-button"
          ref={panels.menuButton}
          data-tour="menu"
          aria-expanded={panels.menuOpen}
          data-tooltip="Open usage, session controls, question detection and overlay settings."
          onClick={() => {
            if (!panels.menuOpen) void listening.listApps();
            panels.setMenuOpen((o) => !o);
          }}
        >
          <IconLabel icon={Ellipsis} label="More options" />
        </button>
        <button type="button" className="bar-button bar-button--end" data-tour="end" ref={panels.endButton} onClick={panels.openEnd}>
          <IconLabel icon={PhoneOff} label="End" />
        </button>
      </header>
      {panels.menuOpen && (
        <OverlayMenu
          listening={listening}
          vyrs={vyrs}
          win={win}
          meeting={meeting}
          agentName={props.agent?.name ?? null}
          agentMode={agentMode}
          agentError={agentError}
          answerBinding={displayBinding(bindings.answer ?? "")}
          account={props.account}
          bindings={bindings}
          onSignOut={signOut}
          onCloseWindow={() => {
            stopAnswer();
            invoke("plugin:window|close").catch(() => {});
          }}
          signingOut={props.signingOut}
          onClose={panels.closeMenu}
        />
      )}
      <OverlayPanelsGate win={win}>
      {televyr.mounted && (
        <OverlayTeleVyr active={!collapsed && televyr.view === "televyr"} motion={televyr.view === "televyr" ? motion : null} initialScript={props.script ?? null} playSignal={televyr.playSignal} sourceSignal={televyr.sourceSignal} chat={store} status={listening.status} transcript={listening.transcript} sourceBinding={bindings.televyrSource ?? ""} onSourceChange={setTeleVyrSource} />
      )}
      {motion.present && televyr.view === "assistant" && (
        <div
          ref={motion.ref}
          className={`overlay-panels ${motion.className}`}
          inert={motion.inert}
          style={{ ...motion.style, ["--transcript-width" as string]: `${panels.transcriptWidth}%` }}
        >
          <ChatColumn
            store={store}
            alerts={alerts}
            answerAvailable={answerAvailable}
            quotes={composer.quotes}
            text={composer.text}
            note={shots.message ?? composer.note}
            screenshots={shots.list}
            onRemoveScreenshot={shots.remove}
            files={composer.files}
            readingFiles={composer.readingFiles}
            onAttach={composer.attachFiles}
            onRemoveFile={composer.removeFile}
            onEditQuote={composer.editQuote}
            onMove={(step) => store.update((s) => moveActive(s, step))}
            focusBinding={displayBinding(bindings.focusComposer ?? "")}
            transcriptHidden={panels.transcriptHidden}
            onToggleTranscript={() => setTranscriptHidden((h) => !h)}
            contextSwitch={
              native
                ? {
                    on: composer.transcriptContextOn,
                    status: !composer.hasText ? "Waiting for transcript." : status.state === "paused" ? "Using captured transcript. Transcription is paused." : null,
                    onToggle: composer.toggleTranscriptContext,
                  }
                : null
            }
            answersUsageText={limits.answersText}
            canRetry={native && !streaming && (conversationAgent === undefined || conversationAgent === agentKey)}
            focusRequests={composer.focusRequests}
            unfocusedHint={win.windowFocused === false ? `${toggleVyr} to focus Olvarn · Clicks pass through until then` : null}
            guide={guide}
            streaming={streaming}
            onText={composer.setText}
            onRemoveQuote={composer.removeQuote}
            onSend={composer.send}
            onStop={() => chatEngine.stop()}
            onAnswer={(id) => requestVyr(id)}
            onCompose={compose}
            onDismiss={vyrs.dismissVyr}
            onNewConversation={() => store.update(newConversation)}
            onRetry={(id) => void chatEngine.retry(id, agentKey, meeting.recordTo)}
            onCopy={composer.copyLatest}
            onFollowUp={composer.followUp}
            onOpenPlan={practice ? undefined : openPlan}
            compact={layout.compactNotices}
          />
          {!panels.transcriptHidden && (
            <>
              <ColumnSplitter
                label="Resize panels"
                range={TRANSCRIPT_RANGE}
                width={panels.transcriptWidth}
                onWidth={panels.setTranscriptWidth}
                valueText={(w) => `Transcript ${w}% of the width`}
              />
              <TranscriptPanel
                listening={listening}
                vyrs={vyrs.list}
                availability={vyrs.availability}
                answerAvailable={answerAvailable}
                saving={meeting.recordTo !== null}
                tab={panels.transcriptTab}
                onTab={panels.setTranscriptTab}
                onHide={() => setTranscriptHidden(true)}
                onCompose={compose}
                onAnswer={(id) => requestVyr(id)}
                limitNotice={limits.notice}
                onOpenPlan={practice ? undefined : openPlan}
                hideLatency={layout.noLatency}
                compact={layout.compactNotices}
              />
            </>
          )}
          {native && <ResizeGrip />}
        </div>
      )}
      </OverlayPanelsGate>
      <TooltipLayer root={mainRef} bindings={bindings} />
      {panels.endOpen && <EndDialog quits={props.quits} onEnd={end} onClose={panels.closeEnd} returnFocus={panels.endButton} />}
    </main>
  );
}
