// The meeting session page on "/session/:id": the window goes into meeting-overlay mode, listening
// runs, the live transcript and the answer cards appear, and the user chats with the assistant.
// Leaving the page stops listening and returns the window to main mode.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { onAccountReset } from "../lib/auth";
import { invoke, isDesktop } from "../lib/bridge";
import { displayBinding, matchesShortcut } from "../lib/shortcuts";
import { readTranscriptWindow, TRANSCRIPT_WINDOW_CHOICES } from "../lib/storage";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { isVisibleVyr, plainAnswerText } from "./cards";
import { cancelMemoryPasses, createChatEngine, type ChatTransport } from "./chatEngine";
import { ChatColumn } from "./ChatColumn";
import { composedLength } from "./chatDisplay";
import { observeChatLengths } from "./chatLengths";
import { chosenFile, readChatFiles } from "./chatFiles";
import {
  activeConversation,
  addQuote,
  composeAgentKey,
  latestCompletedExchange,
  moveActive,
  newConversation,
  overlayChatStore,
  setAgent,
  typedQuestionStreaming,
  type ChatFile,
  type ChatStore,
  type Quote,
  type QuoteSpeaker,
} from "./chatStore";
import { editionOf, layoutClasses, layoutFor, useElementWidth } from "./overlayLayout";
import { ColumnSplitter, type WidthRange } from "./ColumnSplitter";
import { usePanelMotion } from "./panelMotion";
import { ResizeGrip } from "./ResizeGrip";
import { TooltipLayer } from "./Tooltips";
import { useUsageLimits } from "./usageLimits";
import { channelLight, channelTooltip, sourceDescription, type Channel } from "./listening";
import { useMeetingSave } from "./meetingSave";
import { Camera, ChevronDown, ChevronUp, Ellipsis, Mic, PanelRightOpen, PhoneOff, Send, Volume2 } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { EndDialog } from "./EndDialog";
import { OverlayMenu } from "./OverlayMenu";
import { buildExcerpt, sendCooldownSeconds, windowOptionLabel, windowPhrase } from "./transcript";
import { TranscriptPanel, writeClipboard } from "./TranscriptPanel";
import { useListening, type ListeningDriver } from "./useListening";
import { useOverlayWindow } from "./useOverlayWindow";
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
  detectionMode: string;
  transcriptWindow: number;
}

/** What the current tutorial step wants shown. */
export interface OverlayHints {
  view?: "assistant" | "televyr";
  tab?: "transcript" | "insights";
  menuOpen?: boolean;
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
  onEnd: (how: "dashboard" | "quit") => void;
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

/** How long a Copy or Follow up message stays. */
const ACTION_NOTE_MS = 3000;
const STILL_WRITING = "An answer is still being written. Try again when it's done.";

/** The transcript column's width in percent of the panels. */
export const TRANSCRIPT_RANGE: WidthRange = { min: 20, max: 60, initial: 30 };

/** How long the other side may stay silent before the guide suggests checking the source. */
const SILENCE_MS = 45_000;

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

export function SessionOverlay(props: SessionOverlayProps) {
  const native = isDesktop();
  const { practice } = props;
  // A practice session runs its own listening, cards and chat, also outside the desktop shell.
  const live = native || practice !== undefined;
  const store = practice?.chat.store ?? overlayChatStore;
  const practiceChat = practice?.chat;
  const practiceEngine = useMemo(() => (practiceChat ? createChatEngine(practiceChat.store, practiceChat.transport) : null), [practiceChat]);
  const chatEngine = practiceEngine ?? engine;
  const [collapsed, setCollapsed] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [endOpen, setEndOpen] = useState(false);
  const [transcriptHidden, setTranscriptHidden] = useState(true);
  const [transcriptTab, setTranscriptTab] = useState<"transcript" | "insights">("transcript");
  const [transcriptWidth, setTranscriptWidth] = useState(TRANSCRIPT_RANGE.initial);
  const [text, setText] = useState("");
  const [quotes, setQuotes] = useState<readonly Quote[]>([]);
  const [files, setFiles] = useState<readonly ChatFile[]>([]);
  const [readingFiles, setReadingFiles] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [actionNote, setActionNote] = useState<string | null>(null);
  const [transcriptContextOn, setTranscriptContextOn] = useState(false);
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
  const layout = layoutFor(useElementWidth(mainRef));
  const [focusRequests, setFocusRequests] = useState(0);
  const [everListened, setEverListened] = useState(false);
  const [agentError, setAgentError] = useState<string | null>(null);
  const [agentMode, setAgentMode] = useState(false);
  const bindings = useShortcutBindings();
  const [sendWindow, setSendWindow] = useState<number>(() => {
    const w = props.agent?.transcriptWindow;
    return w !== undefined && (TRANSCRIPT_WINDOW_CHOICES as readonly number[]).includes(w) ? w : readTranscriptWindow();
  });
  const [cooldownUntil, setCooldownUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const endButton = useRef<HTMLButtonElement>(null);
  const panelsButton = useRef<HTMLButtonElement>(null);
  const motion = usePanelMotion(collapsed, panelsButton);

  const chat = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const agentKey = composeAgentKey(props.agent?.id ?? null);
  useLayoutEffect(() => {
    store.update((s) => setAgent(s, agentKey));
  }, [store, agentKey]);
  useEffect(() => () => practiceEngine?.stop(), [practiceEngine]);
  const hints = practice?.ui;
  useEffect(() => {
    if (!hints) return;
    if (hints.tab !== undefined) {
      setCollapsed(false);
      setTranscriptHidden(false);
      setTranscriptTab(hints.tab);
    }
    if (hints.menuOpen !== undefined) setMenuOpen(hints.menuOpen);
  }, [hints]);
  // Memory passes end with the page.
  useEffect(() => () => cancelMemoryPasses(), []);
  useEffect(() => {
    if (!native || lengthsObserved) return;
    lengthsObserved = true;
    observeChatLengths(overlayChatStore, "overlay");
  }, [native]);
  // A new session starts with the transcript-context switch off and nothing heard yet.
  useLayoutEffect(() => {
    setTranscriptContextOn(false);
    setEverListened(false);
  }, [props.sessionId]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const attachFiles = (chosen: File[]) => {
    if (readingFiles) return;
    setNote(null);
    setReadingFiles(true);
    void readChatFiles(files.length, chosen.map(chosenFile))
      .catch(() => ({ error: "Could not read the files. Try again." }))
      .then((read) => {
        // A read that ends after the page has gone is dropped.
        if (!mounted.current) return;
        setReadingFiles(false);
        if ("error" in read) setNote(read.error);
        else setFiles((f) => [...f, ...read.files]);
      });
  };

  const showActionNote = useCallback((text: string | null) => setActionNote(text), []);
  useEffect(() => {
    if (actionNote === null) return;
    const timer = window.setTimeout(() => setActionNote(null), ACTION_NOTE_MS);
    return () => window.clearTimeout(timer);
  }, [actionNote]);

  const win = useOverlayWindow({ native, onUpdateInstalling: () => props.onEnd("dashboard") });
  const televyr = useTeleVyrTab(props.script ?? null, {
    collapsed,
    onExpand: () => setCollapsed(false),
    onPlay: () => setMenuOpen(false),
  });
  // A tutorial step that asks for a view shows it, with the panels out.
  const showView = televyr.setView;
  useEffect(() => {
    if (!hints?.view) return;
    setCollapsed(false);
    showView(hints.view);
  }, [hints, showView]);
  // Bringing the assistant forward: the panels expand on the assistant view.
  const bringForward = useCallback(() => {
    setCollapsed(false);
    showView("assistant");
  }, [showView]);
  // A channel switched on shows the transcript on the assistant view, leaving the panels as they are.
  const showTranscript = useCallback(() => {
    setTranscriptHidden(false);
    setEverListened(true);
    showView("assistant");
  }, [showView]);
  const listening = useListening({ native, onChannelOn: showTranscript, ...(practice ? { driver: practice.listening } : {}) });
  const focusComposer = useCallback(() => {
    bringForward();
    setFocusRequests((n) => n + 1);
  }, [bringForward]);
  const shots = useScreenshots({
    native,
    overlayReady: win.overlayReady,
    share: win.status,
    binding: displayBinding(bindings.screenshot ?? ""),
    onArrived: focusComposer,
  });
  const vyrs = useVyrs({ native, turns: listening.turns, onBringForward: bringForward, store, ...(practice ? { driver: practice.vyrs } : {}) });
  const meeting = useMeetingSave({
    native,
    sessionId: props.sessionId,
    agentId: props.agent?.id ?? null,
    save: props.save,
    overlayReady: win.overlayReady,
    onUserChange: props.onSaveChange,
  });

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
  const vyrIds = vyrs.vyrs.map((v) => v.vyrId);
  const answeredIds = activeConversation(chat)
    .exchanges.filter((x) => x.answer.trim() !== "")
    .map((x) => x.id);

  const status = listening.status;
  const themTurn = listening.turns.some((t) => t.speaker === "them" && t.text.trim() !== "");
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

  const compose = useCallback(
    (quote: string, speaker: QuoteSpeaker | undefined = "them") => {
      setQuotes((q) => addQuote(q, quote, speaker));
      focusComposer();
    },
    [focusComposer],
  );

  const streaming = typedQuestionStreaming(chat);

  const send = () => {
    if (readingFiles) return;
    setNote(null);
    const screenshots = shots.list.map((shot) => shot.id);
    if (chatEngine.send({ question: text, quotes, files, screenshots, agentKey, recordTo: meeting.recordTo, transcriptContext: transcriptContextOn })) {
      setText("");
      setQuotes([]);
      setFiles([]);
      shots.clearSent();
    } else if (chatEngine.busy()) setNote("Wait for the answer to finish, then ask again.");
  };

  const copyLatest = () => {
    const conversation = activeConversation(store.getSnapshot());
    const latest = latestCompletedExchange(conversation);
    if (!latest) {
      const newest = conversation.exchanges[conversation.exchanges.length - 1];
      showActionNote(newest?.status === "streaming" ? STILL_WRITING : "There's no answer to copy yet.");
      return;
    }
    const plain = plainAnswerText(latest.answer);
    (plain === "" ? Promise.reject(new Error("empty")) : writeClipboard(plain)).then(
      () => showActionNote("Copied the latest answer."),
      () => showActionNote("Couldn't copy the answer. Select it and copy instead."),
    );
  };
  const followUp = () => {
    const result = chatEngine.followUp(agentKey, meeting.recordTo, transcriptContextOn);
    if (result === "busy") showActionNote(STILL_WRITING);
    else if (result === "no-answer") showActionNote("There's no answer to follow up yet.");
    else {
      showActionNote(null);
      bringForward();
    }
  };

  // Send transcript.
  useEffect(() => {
    if (cooldownUntil <= now) return;
    const timer = window.setTimeout(() => setNow(Date.now()), 250);
    return () => window.clearTimeout(timer);
  }, [cooldownUntil, now]);
  const cooldownLeft = Math.max(0, Math.ceil((cooldownUntil - now) / 1000));
  const hasText = listening.turns.some((t) => t.text.trim() !== "");
  let sendState: { enabled: boolean; title: string };
  if (!live) sendState = { enabled: false, title: "Send transcript needs the Olvarn desktop app." };
  else if (!win.overlayReady) sendState = { enabled: false, title: "Olvarn is still starting." };
  else if (!hasText) sendState = { enabled: false, title: "Nothing transcribed yet. Turn on system audio or your microphone." };
  else if (streaming) sendState = { enabled: false, title: "Wait for the answer to finish, then send the transcript." };
  else if (cooldownLeft > 0) sendState = { enabled: false, title: `Sent. Ready again in ${cooldownLeft} s.` };
  else {
    sendState = {
      enabled: true,
      title: `Send the latest ${windowPhrase(sendWindow)} of the call to Olvarn (${displayBinding(bindings.sendTranscript ?? "")}).`,
    };
  }
  const sendTranscript = () => {
    if (!live || !win.overlayReady) return;
    const left = Math.ceil((cooldownUntil - Date.now()) / 1000);
    if (left > 0) {
      setNote(`You just sent the transcript. Try again in ${left} s.`);
      return;
    }
    const excerpt = buildExcerpt(listening.turns, sendWindow);
    if (!excerpt) {
      setNote("Nothing was transcribed yet. Turn on system audio or your microphone.");
      return;
    }
    if (readingFiles) {
      setNote("Wait for the files to finish loading, then send the transcript.");
      return;
    }
    if (composedLength({ text, quotes: [...quotes], screenshots: 0, files: [...files], readingFiles }) > 8000) {
      setNote("Shorten your message, then send the transcript with it.");
      return;
    }
    const screenshots = shots.list.map((shot) => shot.id);
    const request = { question: text, quotes, files, screenshots, agentKey, excerpt, recordTo: meeting.recordTo, transcriptContext: transcriptContextOn };
    if (chatEngine.sendTranscript(request)) {
      shots.clearSent();
      setFiles([]);
      setNote(null);
      setCooldownUntil(Date.now() + sendCooldownSeconds(sendWindow) * 1000);
      setNow(Date.now());
      setText("");
      setQuotes([]);
      bringForward();
    } else setNote("Wait for the answer to finish, then send the transcript.");
  };
  const sendTranscriptRef = useRef(sendTranscript);
  sendTranscriptRef.current = sendTranscript;

  useDesktopEvent("vyr:toggle-panels", () => setCollapsed((c) => !c));
  useDesktopEvent("vyr:show-panels", () => setCollapsed(false));
  useDesktopEvent("vyr:send-transcript", () => sendTranscriptRef.current());
  const answerActions = useRef({ copyLatest, followUp });
  answerActions.current = { copyLatest, followUp };
  useDesktopEvent("vyr:copy-answer", () => answerActions.current.copyLatest());
  useDesktopEvent("vyr:follow-up", () => answerActions.current.followUp());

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
  let latestThem = "";
  for (const t of listening.turns) if (t.speaker === "them" && t.text.trim() !== "") latestThem = t.turnId;
  const watchSilence = live && status.transcribe.them && status.state === "listening";
  useEffect(() => {
    setSilent(false);
    if (!watchSilence) return;
    const timer = window.setTimeout(() => setSilent(true), SILENCE_MS + 50);
    return () => window.clearTimeout(timer);
  }, [watchSilence, latestThem]);

  // The call guide.
  const sourceName = listening.source.kind === "app" ? listening.source.name : "system audio";
  const limits = useUsageLimits({ native, status, cardLimit: vyrs.availability.limit });
  const blockedByLimit = limits.blockedText !== null;
  // The usage summary is read again once when the newest exchange fails with a server reason.
  const conversationNow = activeConversation(chat);
  const newest = conversationNow.exchanges[conversationNow.exchanges.length - 1];
  const failedWithReason = newest?.status === "error" && newest.errorReason !== undefined ? newest.id : null;
  const { refresh: refreshUsage } = limits;
  useEffect(() => {
    if (failedWithReason !== null && native) void refreshUsage({ quiet: true });
  }, [failedWithReason, native, refreshUsage]);
  const guide = useMemo(() => {
    if (!live) return null;
    const mode = vyrs.availability.detectionMode;
    if (!status.transcribe.them && !blockedByLimit && status.state !== "stopping" && mode !== "off") {
      const action = { label: `Turn on ${sourceName}`, run: () => void listening.setTranscription("them", true) };
      if (status.state === "paused" && status.pauseReason === "silence") {
        return { text: `Listening paused after 5 minutes of silence. Turn on ${sourceName} again when the call goes on.`, action };
      }
      if (status.transcribe.you) return { text: `Olvarn hears only your microphone. Turn on ${sourceName} so it can catch their questions.`, action };
      if (!everListened) return { text: `Olvarn isn't hearing the call yet. Turn on ${sourceName} so it can catch their questions.`, action };
      return null;
    }
    if (status.transcribe.them && status.state === "listening" && silent) {
      return {
        text:
          listening.source.kind === "app"
            ? `Nothing heard from ${listening.source.name} yet. If the call is in another app, choose it, or All system audio, under Listen to in More options.`
            : "Nothing heard from system audio yet. If the call is playing, check it plays through your Windows default speaker, or choose the meeting app under Listen to in More options.",
      };
    }
    if ((vyrs.availability.state === "paused" || vyrs.availability.state === "unavailable") && vyrs.availability.message && mode !== "off") {
      return { text: vyrs.availability.message };
    }
    if (mode === "assist" && vyrs.vyrs.some((v) => v.status === "suggested") && !vyrs.vyrs.some((v) => v.answer !== "")) {
      return {
        text: "Assist shows the questions it hears. Press Answer on one for a suggested reply, or choose Auto in More options to get answers without clicking.",
      };
    }
    return null;
  }, [live, status, blockedByLimit, sourceName, everListened, vyrs.availability, vyrs.vyrs, listening, silent]);

  const alerts: { text: string; kind: "warning" | "error" }[] = [];
  if (win.status.kind === "warning") alerts.push({ text: `${win.status.message} Chat content may appear in screen captures.`, kind: "warning" });
  if (win.controlError !== null) alerts.push({ text: win.controlError, kind: "warning" });
  if (win.focusError !== null) alerts.push({ text: `Focus tracking is unavailable: ${win.focusError}`, kind: "warning" });
  if (listening.error !== null) alerts.push({ text: listening.error, kind: "error" });
  if (vyrs.error !== null && vyrs.error !== vyrs.availability.limit?.message) alerts.push({ text: vyrs.error, kind: "error" });
  if (props.actionError !== null) alerts.push({ text: props.actionError, kind: "warning" });

  const waiting = useAssistantWaiting({ view: televyr.view, collapsed, televyrSource, vyrIds, answeredIds });
  const viewTabs = useMemo(() => VIEW_TABS.map((t) => (t.view === "assistant" ? { ...t, waiting } : t)), [waiting]);

  const toggleVyr = displayBinding(bindings.toggleVyr ?? "");
  const { label: focusLabel, tooltip: focusTitle } = focusIndicator(win.windowFocused, win.focusError, toggleVyr);
  const togglePanels = displayBinding(bindings.togglePanels ?? "");
  const cardWaiting = vyrs.vyrs.some(isVisibleVyr);
  const panelsTitle = collapsed
    ? cardWaiting
      ? `Show panels (${togglePanels}). A vyr is waiting.`
      : `Show the assistant and TeleVyr panels (${togglePanels}).`
    : `Hide the panels to make room for your call (${togglePanels}). Listening continues.`;

  const channelButton = (channel: Channel, label: string) => {
    const on = status.transcribe[channel];
    const busy = listening.pending[channel];
    const blocked = !on ? limits.blockedText : null;
    const light = channelLight(status, channel);
    return (
      <button
        type="button"
        className={`channel bar-button channel--${channel} channel--light-${light}`}
        aria-pressed={on}
        aria-busy={busy}
        aria-disabled={blocked !== null || undefined}
        disabled={!live || !win.overlayReady || busy || status.state === "stopping"}
        data-tour={channel === "them" ? "system-audio" : "microphone"}
        data-tooltip={channelTooltip(status, channel, { native: live, overlayReady: win.overlayReady, blockedText: blocked })}
        onClick={() => {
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
      style={{ opacity: win.opacity / 100 }}
    >
      <header className="overlay-bar" data-drag-region="true">
        <ViewTabs tabs={viewTabs} view={televyr.view} onSelect={televyr.setView} tour="views" />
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
        <button type="button" className="bar-button" data-tour="send-transcript" disabled={!sendState.enabled} data-tooltip={sendState.title} onClick={sendTranscript}>
          <IconLabel icon={Send} label="Send transcript" />
        </button>
        <select
          aria-label="Transcript duration"
          data-tooltip="Choose how much recent speech to send. Applies to this session only."
          value={sendWindow}
          onChange={(e) => setSendWindow(Number(e.target.value))}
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
        <button type="button" className="bar-button" ref={panelsButton} data-tour="panels" data-tooltip={panelsTitle} onClick={() => setCollapsed((c) => !c)}>
          <IconLabel icon={collapsed ? ChevronDown : ChevronUp} label={collapsed ? "Show panels" : "Hide panels"} />
        </button>
        <button
          type="button"
          className="bar-button"
          data-tour="menu"
          aria-expanded={menuOpen}
          data-tooltip="Open usage, session controls, question detection and overlay settings."
          onClick={() => {
            if (!menuOpen) void listening.listApps();
            setMenuOpen((o) => !o);
          }}
        >
          <IconLabel icon={Ellipsis} label="More options" />
        </button>
        <button type="button" className="bar-button bar-button--end" data-tour="end" ref={endButton} onClick={() => setEndOpen(true)}>
          <IconLabel icon={PhoneOff} label="End" />
        </button>
      </header>
      {menuOpen && (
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
          onSignOut={props.onSignOut}
          signingOut={props.signingOut}
          onClose={() => setMenuOpen(false)}
        />
      )}
      <OverlayPanelsGate win={win}>
      {televyr.mounted && (
        <OverlayTeleVyr active={!collapsed && televyr.view === "televyr"} motion={televyr.view === "televyr" ? motion : null} initialScript={props.script ?? null} playSignal={televyr.playSignal} sourceSignal={televyr.sourceSignal} chat={chat} status={listening.status} turns={listening.turns} sourceBinding={bindings.televyrSource ?? ""} onSourceChange={setTeleVyrSource} />
      )}
      {motion.present && televyr.view === "assistant" && (
        <div
          ref={motion.ref}
          className={`overlay-panels ${motion.className}`}
          inert={motion.inert}
          style={{ ...motion.style, ["--transcript-width" as string]: `${transcriptWidth}%` }}
        >
          <ChatColumn
            chat={chat}
            alerts={alerts}
            answerAvailable={answerAvailable}
            quotes={quotes}
            text={text}
            note={shots.message ?? note ?? actionNote}
            screenshots={shots.list}
            onRemoveScreenshot={shots.remove}
            files={files}
            readingFiles={readingFiles}
            onAttach={attachFiles}
            onRemoveFile={(id) => setFiles((f) => f.filter((x) => x.id !== id))}
            onEditQuote={(id, edited) =>
              setQuotes((q) => (edited === "" ? q.filter((x) => x.id !== id) : q.map((x) => (x.id === id ? { ...x, text: edited } : x))))
            }
            onMove={(step) => store.update((s) => moveActive(s, step))}
            focusBinding={displayBinding(bindings.focusComposer ?? "")}
            transcriptHidden={transcriptHidden}
            onToggleTranscript={() => setTranscriptHidden((h) => !h)}
            contextSwitch={
              native
                ? {
                    on: transcriptContextOn,
                    status: !hasText ? "Waiting for transcript." : status.state === "paused" ? "Using captured transcript. Transcription is paused." : null,
                    onToggle: () => setTranscriptContextOn((on) => !on),
                  }
                : null
            }
            answersUsageText={limits.answersText}
            canRetry={native && !streaming && (activeConversation(chat).agent === undefined || activeConversation(chat).agent === agentKey)}
            focusRequests={focusRequests}
            unfocusedHint={win.windowFocused === false ? `${toggleVyr} to focus Olvarn · Clicks pass through until then` : null}
            guide={guide}
            streaming={streaming}
            onText={setText}
            onRemoveQuote={(id) => setQuotes((q) => q.filter((x) => x.id !== id))}
            onSend={send}
            onStop={() => chatEngine.stop()}
            onAnswer={(id) => requestVyr(id)}
            onCompose={compose}
            onDismiss={vyrs.dismissVyr}
            onNewConversation={() => store.update(newConversation)}
            onRetry={(id) => void chatEngine.retry(id, agentKey, meeting.recordTo)}
            onCopy={copyLatest}
            onFollowUp={followUp}
            vyrs={vyrs.vyrs}
          />
          {!transcriptHidden && (
            <ColumnSplitter
              label="Resize panels"
              range={TRANSCRIPT_RANGE}
              width={transcriptWidth}
              onWidth={setTranscriptWidth}
              valueText={(w) => `Transcript ${w}% of the width`}
            />
          )}
          {transcriptHidden ? (
            <button type="button" className="show-transcript" onClick={() => setTranscriptHidden(false)}>
              <IconLabel icon={PanelRightOpen} label="Show transcript" />
            </button>
          ) : (
            <TranscriptPanel
              listening={listening}
              vyrs={vyrs.vyrs}
              active={vyrs.active}
              availability={vyrs.availability}
              answerAvailable={answerAvailable}
              saving={meeting.recordTo !== null}
              tab={transcriptTab}
              onTab={setTranscriptTab}
              onHide={() => setTranscriptHidden(true)}
              onCompose={compose}
              onAnswer={(id) => requestVyr(id)}
              limitNotice={limits.notice}
              hideLatency={layout.noLatency}
            />
          )}
          {native && <ResizeGrip />}
        </div>
      )}
      </OverlayPanelsGate>
      <TooltipLayer root={mainRef} bindings={bindings} />
      {endOpen && <EndDialog quits={props.quits} onEnd={props.onEnd} onClose={() => setEndOpen(false)} returnFocus={endButton} />}
    </main>
  );
}
