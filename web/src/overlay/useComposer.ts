// The composer's controller: the message being written (text, quotes, files), its notes, the
// transcript-context switch, and the actions that send it: Send, Send transcript with its window
// and cooldown, Copy and Follow up. The desktop's "vyr:send-transcript", "vyr:copy-answer" and
// "vyr:follow-up" events run the same actions.
//
// Usage:
//   const composer = useComposer({ live, overlayReady, sessionId, store, engine, agentKey, recordTo, shots, transcript, streaming, … });
//   <ChatColumn text={composer.text} onSend={composer.send} … />

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "../lib/bridge";
import { useStoreSelector, type Store } from "../lib/store";
import { readChatDraft, readTranscriptWindow, TRANSCRIPT_WINDOW_CHOICES, writeChatDraft } from "../lib/storage";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { plainAnswerText } from "./vyrs";
import { composedLength } from "./chatDisplay";
import type { ChatEngine } from "./chatEngine";
import { chosenFile, readChatFiles } from "./chatFiles";
import { MAX_MESSAGE, type ChatFile, type Quote, type QuoteSpeaker } from "./chatModel";
import { activeConversation, addQuote, latestCompletedExchange, type ChatStore } from "./chatStore";
import type { Screenshots } from "./screenshots";
import { writeClipboard } from "./clipboard";
import { buildExcerpt, sendCooldownSeconds, sendTranscriptButton, type TranscriptTurn } from "./transcript";

/** How long a Copy or Follow up message stays. */
const ACTION_NOTE_MS = 3000;
const STILL_WRITING = "An answer is still being written. Try again when it's done.";

export interface ComposerOptions {
  /** Inside the desktop shell. */
  native: boolean;
  /** A desktop or practice session: its actions reach an engine. */
  live: boolean;
  overlayReady: boolean;
  sessionId: string;
  store: ChatStore;
  engine: ChatEngine;
  agentKey: string;
  /** The session whose meeting records the exchanges, or null. */
  recordTo: string | null;
  shots: Pick<Screenshots, "list" | "clearSent">;
  /** The live transcript: the excerpt to send comes from it. */
  transcript: Store<readonly TranscriptTurn[]>;
  /** A typed chat answer is being written. */
  streaming: boolean;
  /** The session agent's transcript window, when it has one. */
  agentWindow: number | undefined;
  /** The display form of the send-transcript binding. */
  sendBinding: string;
  /** Expands the panels on the assistant view. */
  onBringForward: () => void;
}

function anyText(turns: readonly TranscriptTurn[]): boolean {
  return turns.some((t) => t.text.trim() !== "");
}

export function useComposer(o: ComposerOptions) {
  const { engine, onBringForward } = o;
  // The message survives the page going away within its session: kept as it is typed, before any
  // render, so a reload right after the last key still finds it.
  const [text, setTextState] = useState(() => readChatDraft(o.sessionId));
  const sessionId = o.sessionId;
  const setText = useCallback(
    (next: string) => {
      writeChatDraft(sessionId, next);
      setTextState(next);
    },
    [sessionId],
  );
  const [quotes, setQuotes] = useState<readonly Quote[]>([]);
  const [files, setFiles] = useState<readonly ChatFile[]>([]);
  const [readingFiles, setReadingFiles] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [actionNote, setActionNote] = useState<string | null>(null);
  const [transcriptContextOn, setTranscriptContextOn] = useState(false);
  const [focusRequests, setFocusRequests] = useState(0);
  const [sendWindow, setSendWindow] = useState<number>(() => {
    const w = o.agentWindow;
    return w !== undefined && (TRANSCRIPT_WINDOW_CHOICES as readonly number[]).includes(w) ? w : readTranscriptWindow();
  });
  const [cooldownUntil, setCooldownUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());

  // A new session starts with the transcript-context switch off.
  useLayoutEffect(() => {
    setTranscriptContextOn(false);
  }, [o.sessionId]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const focus = useCallback(() => {
    onBringForward();
    setFocusRequests((n) => n + 1);
  }, [onBringForward]);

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
  const removeFile = (id: string) => setFiles((f) => f.filter((x) => x.id !== id));
  const editQuote = (id: string, edited: string) =>
    setQuotes((q) => (edited === "" ? q.filter((x) => x.id !== id) : q.map((x) => (x.id === id ? { ...x, text: edited } : x))));
  const removeQuote = (id: string) => setQuotes((q) => q.filter((x) => x.id !== id));

  /** Adds a quote from the call (unless an equal one is there) and focuses the composer. */
  const compose = useCallback(
    (quote: string, speaker: QuoteSpeaker | undefined = "them") => {
      setQuotes((q) => addQuote(q, quote, speaker));
      focus();
    },
    [focus],
  );

  useEffect(() => {
    if (actionNote === null) return;
    const timer = window.setTimeout(() => setActionNote(null), ACTION_NOTE_MS);
    return () => window.clearTimeout(timer);
  }, [actionNote]);

  const send = () => {
    if (readingFiles) return;
    setNote(null);
    const screenshots = o.shots.list.map((shot) => shot.id);
    if (engine.send({ question: text, quotes, files, screenshots, agentKey: o.agentKey, recordTo: o.recordTo, transcriptContext: transcriptContextOn })) {
      setText("");
      setQuotes([]);
      setFiles([]);
      o.shots.clearSent();
    } else if (engine.busy()) setNote("Wait for the answer to finish, then ask again.");
  };

  const copyLatest = () => {
    const conversation = activeConversation(o.store.getSnapshot());
    const latest = latestCompletedExchange(conversation);
    if (!latest) {
      const newest = conversation.exchanges[conversation.exchanges.length - 1];
      setActionNote(newest?.status === "streaming" ? STILL_WRITING : "There's no answer to copy yet.");
      return;
    }
    const plain = plainAnswerText(latest.answer);
    (plain === "" ? Promise.reject(new Error("empty")) : writeClipboard(plain)).then(
      () => setActionNote("Copied the latest answer."),
      () => setActionNote("Couldn't copy the answer. Select it and copy instead."),
    );
  };
  const followUp = () => {
    const result = engine.followUp(o.agentKey, o.recordTo, transcriptContextOn);
    if (result === "busy") setActionNote(STILL_WRITING);
    else if (result === "no-answer") setActionNote("There's no answer to follow up yet.");
    else {
      setActionNote(null);
      onBringForward();
    }
  };

  // Send transcript. Whether its shortcut is held by another program is asked once overlay mode is ready.
  const [shortcutUnavailable, setShortcutUnavailable] = useState(false);
  useEffect(() => {
    if (!o.native || !o.overlayReady) return;
    let current = true;
    invoke("get_transcript_shortcut_status").then(
      (reply) => {
        if (current) setShortcutUnavailable(reply === "unavailable");
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [o.native, o.overlayReady]);
  useEffect(() => {
    if (cooldownUntil <= now) return;
    const timer = window.setTimeout(() => setNow(Date.now()), 250);
    return () => window.clearTimeout(timer);
  }, [cooldownUntil, now]);
  const hasText = useStoreSelector(o.transcript, anyText);
  const sendState = sendTranscriptButton({
    live: o.live,
    overlayReady: o.overlayReady,
    hasText,
    streaming: o.streaming,
    cooldownLeft: Math.max(0, Math.ceil((cooldownUntil - now) / 1000)),
    window: sendWindow,
    binding: o.sendBinding,
    shortcutUnavailable,
  });
  const sendTranscript = () => {
    if (!o.live || !o.overlayReady) return;
    const left = Math.ceil((cooldownUntil - Date.now()) / 1000);
    if (left > 0) {
      setNote(`You just sent the transcript. Try again in ${left} s.`);
      return;
    }
    const excerpt = buildExcerpt(o.transcript.getSnapshot(), sendWindow);
    if (!excerpt) {
      setNote("Nothing was transcribed yet. Turn on system audio or your microphone.");
      return;
    }
    if (readingFiles) {
      setNote("Wait for the files to finish loading, then send the transcript.");
      return;
    }
    if (composedLength({ text, quotes: [...quotes], screenshots: 0, files: [...files], readingFiles }) > MAX_MESSAGE) {
      setNote("Shorten your message, then send the transcript with it.");
      return;
    }
    const screenshots = o.shots.list.map((shot) => shot.id);
    const request = { question: text, quotes, files, screenshots, agentKey: o.agentKey, excerpt, recordTo: o.recordTo, transcriptContext: transcriptContextOn };
    if (engine.sendTranscript(request)) {
      o.shots.clearSent();
      setFiles([]);
      setNote(null);
      setCooldownUntil(Date.now() + sendCooldownSeconds(sendWindow) * 1000);
      setNow(Date.now());
      setText("");
      setQuotes([]);
      onBringForward();
    } else setNote("Wait for the answer to finish, then send the transcript.");
  };

  const actions = useRef({ sendTranscript, copyLatest, followUp });
  actions.current = { sendTranscript, copyLatest, followUp };
  useDesktopEvent("vyr:send-transcript", () => actions.current.sendTranscript());
  useDesktopEvent("vyr:copy-answer", () => actions.current.copyLatest());
  useDesktopEvent("vyr:follow-up", () => actions.current.followUp());

  return {
    text,
    setText,
    quotes,
    files,
    readingFiles,
    /** The composer's own note, then the Copy or Follow up message. */
    note: note ?? actionNote,
    attachFiles,
    removeFile,
    editQuote,
    removeQuote,
    compose,
    focus,
    focusRequests,
    transcriptContextOn,
    toggleTranscriptContext: () => setTranscriptContextOn((on) => !on),
    hasText,
    send,
    sendWindow,
    setSendWindow,
    sendState,
    sendTranscript,
    copyLatest,
    followUp,
  };
}
