// The teleprompter stage: a scrolling reader with a reading line at 30 % of its height, the
// control bar, and the three ways of moving the text: at the set speed, while the user speaks
// ("level", from the native voice monitor) or to the words the user says ("words", from the live
// transcript of the microphone).

import { AArrowDown, AArrowUp, ArrowUpToLine, AudioLines, Minus, Pause, Play, Plus } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { IconLabel } from "../components/IconLabel";
import { MarkdownView } from "../components/MarkdownView";
import { countWords } from "../library/names";
import type { TranscriptTurn } from "../overlay/transcript";
import { MAX_WPM, MIN_WPM, READING_LINE, scrollSpeed, stepSize, timeLeft, type ReadingPrefs } from "./prefs";
import { TELEPROMPTER_SIZES } from "../lib/storage";
import { createScriptTracker, type ScriptTracker } from "./tracker";
import { VOICE_HELP, VoiceMonitor, type VoiceActivity } from "./voice";
import { offsetForWord, scriptWordMap, wordUnderLine, type WordMap } from "./wordMap";
import { wordsOf } from "./words";
import "./televyr.css";

/** What the session says about the user's microphone. */
export interface SpokenContext {
  micOn: boolean;
  streaming: boolean;
  turns: readonly TranscriptTurn[];
}

export interface VoiceContext {
  offered: boolean;
  spoken: SpokenContext | null;
}

export interface TeleprompterStageProps {
  label: string;
  title?: string;
  text: string;
  document?: boolean;
  ready: boolean;
  playable?: boolean;
  growing?: boolean;
  editing?: boolean;
  active: boolean;
  playSignal?: number;
  prefs: ReadingPrefs;
  onPrefs: (change: Partial<ReadingPrefs>) => void;
  initialPosition?: number;
  onPosition?: (fraction: number) => void;
  voice?: VoiceContext;
  empty?: ReactNode;
  controls?: ReactNode;
  body?: ReactNode;
  aside?: ReactNode;
  advertisePlay?: boolean;
}

type Mode = "speed" | "words" | "level";
const WAIT_NOTE_MS = 1200;
const WORDS_COAST_MS = 1500;
const LEVEL_LINGER_MS = 4000;
const USER_SCROLL_MS = 400;
export const WAITING_TIP = "Follow my voice is on: the text moves when you speak. Turn it off to scroll at the set speed.";

export function TeleprompterStage(props: TeleprompterStageProps) {
  const {
    label, title, text, document: doc = true, ready, playable = true, growing = false, editing = false, active,
    playSignal = 0, prefs, onPrefs, initialPosition = 0, onPosition, voice, empty, controls, body, aside, advertisePlay = false,
  } = props;
  const reader = useRef<HTMLDivElement | null>(null);
  const content = useRef<HTMLDivElement | null>(null);
  const position = useRef(initialPosition);
  const [playing, setPlaying] = useState(false);
  const [left, setLeft] = useState("");
  const [waiting, setWaiting] = useState(false);
  const words = useMemo(() => countWords(text), [text]);
  const blank = text.trim() === "";
  const canPlay = ready && !editing && playable && !blank;
  // A long script reaches the page in pieces (see MarkdownView): until it all has, positions
  // taken as fractions of its height and its end would be wrong.
  const [wholeText, setWholeText] = useState<string | null>(null);
  const whole = blank || wholeText === text;
  const onRendered = useCallback((all: boolean) => setWholeText(all ? text : null), [text]);

  const voiceOn = prefs.voiceFollow && voice?.offered === true;
  const micOn = voice?.spoken?.micOn === true;
  const mode: Mode = voiceOn && playing && active && !editing ? (micOn ? "words" : "level") : "speed";

  // Level monitor: mounted while in level mode and for a while after leaving it.
  const [levelRecent, setLevelRecent] = useState(false);
  useEffect(() => {
    if (mode === "level") {
      setLevelRecent(true);
      return;
    }
    const timer = setTimeout(() => setLevelRecent(false), LEVEL_LINGER_MS);
    return () => clearTimeout(timer);
  }, [mode]);
  const monitorOn = voiceOn && !micOn && (mode === "level" || levelRecent);
  const activity = useRef<VoiceActivity>({ speaking: false, available: false, message: null });
  const [monitorMessage, setMonitorMessage] = useState<string | null>(null);
  const onActivity = useCallback((a: VoiceActivity) => {
    activity.current = a;
    setMonitorMessage(a.message);
  }, []);
  const onFailed = useCallback((message: string) => onActivity({ speaking: false, available: false, message }), [onActivity]);

  // ---- Position ---------------------------------------------------------------------------
  const distance = () => {
    const el = reader.current;
    return el ? Math.max(0, el.scrollHeight - el.clientHeight) : 0;
  };
  const restore = () => {
    const el = reader.current;
    if (el) el.scrollTop = position.current * distance();
  };
  // Moved by the user while the script was coming in: where it was moved to counts.
  const movedWhileRendering = useRef(false);
  // The place is put back once per opening, reading again or size, when the text is all in; a
  // text that grows (a streaming answer) keeps its scroll offset.
  const restorePending = useRef(true);
  useLayoutEffect(() => {
    restorePending.current = true;
  }, [ready, editing, prefs.size]);
  useLayoutEffect(() => {
    if (!ready || editing || !whole || !restorePending.current) return;
    restorePending.current = false;
    if (movedWhileRendering.current) {
      movedWhileRendering.current = false;
      onScroll();
    } else restore();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, editing, prefs.size, whole]);

  const recompute = useCallback(() => setLeft(timeLeft(words, position.current, prefs.wpm)), [words, prefs.wpm]);
  useEffect(recompute, [recompute]);

  const userInputAt = useRef(0);
  const tracker = useRef<ScriptTracker | null>(null);
  const map = useRef<WordMap | null>(null);
  const target = useRef<number | null>(null);

  const onScroll = () => {
    const d = distance();
    const el = reader.current;
    if (!whole) {
      if (performance.now() - userInputAt.current < USER_SCROLL_MS) movedWhileRendering.current = true;
      return;
    }
    position.current = d > 0 && el ? Math.min(1, Math.max(0, el.scrollTop / d)) : 0;
    onPosition?.(position.current);
    recompute();
    if (performance.now() - userInputAt.current < USER_SCROLL_MS && tracker.current && map.current && el) {
      tracker.current.reset(wordUnderLine(map.current, el, READING_LINE));
      target.current = null;
    }
  };
  const markUser = () => {
    userInputAt.current = performance.now();
  };

  // ---- Play and pause ---------------------------------------------------------------------
  const atEnd = () => {
    const el = reader.current;
    return !!el && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
  };
  const toggle = useCallback(() => {
    if (!canPlay) return;
    setPlaying((was) => {
      if (!was && !growing && whole && atEnd() && reader.current) reader.current.scrollTop = 0;
      return !was;
    });
  }, [canPlay, growing, whole]);
  useEffect(() => {
    if (!canPlay || !active) setPlaying(false);
  }, [canPlay, active]);
  const lastSignal = useRef(playSignal);
  useEffect(() => {
    if (playSignal === lastSignal.current) return;
    lastSignal.current = playSignal;
    if (active && playable) toggle();
  }, [playSignal, active, playable, toggle]);

  const backToTop = () => {
    if (reader.current) reader.current.scrollTop = 0;
    tracker.current?.reset(0);
    target.current = null;
  };

  // ---- Words mode ---------------------------------------------------------------------------
  const ignored = useRef(new Set<string>());
  const lastJoined = useRef("");
  const lastWordsAt = useRef(-Infinity);
  const turns = voice?.spoken?.turns;
  useEffect(() => {
    if (mode !== "words") {
      tracker.current = null;
      map.current = null;
      return;
    }
    const el = reader.current;
    const root = content.current;
    if (!el || !root) return;
    map.current = scriptWordMap(root);
    const t = createScriptTracker(map.current.words);
    t.reset(wordUnderLine(map.current, el, READING_LINE));
    tracker.current = t;
    ignored.current = new Set((turns ?? []).map((turn) => turn.turnId));
    lastJoined.current = "";
    target.current = null;
    // Started once per entry into words mode; turns are read through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mode]);
  useEffect(() => {
    // The rendered text changed, or the rest of it came in: measure again and go on from the
    // current position.
    if (mode !== "words" || !content.current || !tracker.current) return;
    map.current = scriptWordMap(content.current);
    const at = tracker.current.position;
    tracker.current = createScriptTracker(map.current.words);
    tracker.current.reset(Math.min(at, Math.max(0, map.current.words.length - 1)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text, prefs.size, whole]);
  useEffect(() => {
    if (mode !== "words" || !tracker.current || !turns) return;
    const joined = turns
      .filter((turn) => !ignored.current.has(turn.turnId) && turn.text.trim() !== "")
      .map((turn) => turn.text)
      .join(" ");
    if (joined === lastJoined.current) return;
    lastJoined.current = joined;
    lastWordsAt.current = performance.now();
    const moved = tracker.current.update(wordsOf(joined).slice(-16));
    const el = reader.current;
    if (moved !== null && map.current && el) target.current = offsetForWord(map.current, moved, el, READING_LINE);
  }, [turns, mode]);

  // ---- The frame loop -------------------------------------------------------------------------
  // The end of a script still coming in is not its end.
  const loopState = useRef({ prefs, words, mode, growing: growing || !whole });
  loopState.current = { prefs, words, mode, growing: growing || !whole };
  useEffect(() => {
    if (!playing) {
      setWaiting(false);
      return;
    }
    let frame = 0;
    let last = performance.now();
    let carry = 0;
    let stillSince = last;
    const step = (now: number) => {
      const el = reader.current;
      const { prefs: p, words: n, mode: m, growing: g } = loopState.current;
      const dt = Math.min(0.1, Math.max(0, (now - last) / 1000));
      last = now;
      if (!el) {
        frame = requestAnimationFrame(step);
        return;
      }
      const speed = scrollSpeed(p.wpm, n, content.current?.scrollHeight ?? el.scrollHeight);
      let move = 0;
      let holding = false;
      if (m === "speed") move = speed * dt;
      else if (m === "level") {
        const a = activity.current;
        if (!a.available || a.speaking) move = speed * dt;
        else holding = true;
      } else if (target.current !== null) {
        const remaining = target.current - el.scrollTop;
        if (Math.abs(remaining) <= 1) target.current = null;
        else {
          const limit = 600 * dt;
          move = Math.sign(remaining) * Math.min(Math.abs(remaining), Math.abs(remaining) * Math.min(1, 5 * dt), limit);
        }
      } else if (now - lastWordsAt.current < WORDS_COAST_MS) move = speed * dt;
      else holding = true;
      carry += move;
      const whole = carry >= 0 ? Math.floor(carry) : Math.ceil(carry);
      if (whole !== 0) {
        carry -= whole;
        el.scrollTop += whole;
      }
      const moved = whole !== 0 || Math.abs(move) > 0.001;
      if (moved && !holding) stillSince = now;
      const waitNow = m !== "speed" && (m === "words" || activity.current.available) && !moved && now - stillSince >= WAIT_NOTE_MS;
      setWaiting(waitNow);
      if (move > 0 && !g && atEnd()) {
        setPlaying(false);
        return;
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  // ---- Bar ------------------------------------------------------------------------------------
  const sizeAt = TELEPROMPTER_SIZES.indexOf(prefs.size);
  const playTip = `${playing ? "Pause" : "Play"}${advertisePlay ? " the teleprompter. The shortcut works from any app." : " the teleprompter."}`;
  const note = playing && mode !== "speed" ? (monitorMessage ?? (waiting ? (mode === "words" ? "Waiting for your words" : "Waiting for you to speak") : null)) : null;

  return (
    <div className={`teleprompter${aside ? " teleprompter--aside" : ""}`}>
      <div role="toolbar" aria-label="Teleprompter controls" className="teleprompter-bar">
        {title && <h2 className="teleprompter-bar__title">{title}</h2>}
        <button
          type="button"
          className="button--primary teleprompter-bar__play"
          aria-pressed={playing}
          disabled={!canPlay}
          data-tooltip={playTip}
          data-shortcut="televyrPlay"
          onClick={toggle}
        >
          <IconLabel icon={playing ? Pause : Play} label={playing ? "Pause" : "Play"} />
        </button>
        <div role="group" aria-label="Reading speed" className="stepper teleprompter-bar__speed">
          <button
            type="button"
            className="icon-button"
            aria-label="Slower"
            disabled={prefs.wpm <= MIN_WPM}
            data-tooltip={prefs.wpm <= MIN_WPM ? "Already the slowest, 20 words per minute." : "Slow down by 10 words per minute."}
            onClick={() => onPrefs({ wpm: prefs.wpm - 10 })}
          >
            <Minus className="icon" size={16} aria-hidden="true" focusable="false" />
          </button>
          <span
            className="stepper__value teleprompter-bar__wpm"
            data-tooltip={voiceOn ? "Reading speed in words per minute, used while you speak." : "Reading speed in words per minute."}
          >
            {prefs.wpm} wpm
          </span>
          <button
            type="button"
            className="icon-button"
            aria-label="Faster"
            disabled={prefs.wpm >= MAX_WPM}
            data-tooltip={prefs.wpm >= MAX_WPM ? "Already the fastest, 240 words per minute." : "Speed up by 10 words per minute."}
            onClick={() => onPrefs({ wpm: prefs.wpm + 10 })}
          >
            <Plus className="icon" size={16} aria-hidden="true" focusable="false" />
          </button>
        </div>
        <div role="group" aria-label="Text size" className="stepper teleprompter-bar__size teleprompter-bar__optional">
          <button
            type="button"
            className="icon-button"
            aria-label="Smaller text"
            data-tooltip="Make the text smaller."
            disabled={sizeAt <= 0}
            onClick={() => onPrefs({ size: stepSize(prefs.size, -1) })}
          >
            <AArrowDown className="icon" size={16} aria-hidden="true" focusable="false" />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Larger text"
            data-tooltip="Make the text larger."
            disabled={sizeAt >= TELEPROMPTER_SIZES.length - 1}
            onClick={() => onPrefs({ size: stepSize(prefs.size, 1) })}
          >
            <AArrowUp className="icon" size={16} aria-hidden="true" focusable="false" />
          </button>
        </div>
        <button
          type="button"
          className="icon-button teleprompter-bar__optional"
          data-tooltip="Go back to the start."
          disabled={!ready || editing}
          onClick={backToTop}
        >
          <IconLabel icon={ArrowUpToLine} label="Back to top" />
        </button>
        {voice?.offered && (
          <button
            type="button"
            className="tool-button teleprompter-bar__toggle"
            aria-pressed={prefs.voiceFollow}
            data-tooltip={prefs.voiceFollow ? "Following your voice. Turn off to scroll at the set speed again." : VOICE_HELP}
            onClick={() => onPrefs({ voiceFollow: !prefs.voiceFollow })}
          >
            <IconLabel icon={AudioLines} label="Follow my voice" />
          </button>
        )}
        {note && (
          <span className="teleprompter-bar__note" role="status" data-tooltip={monitorMessage ? undefined : WAITING_TIP}>
            {note}
          </span>
        )}
        {controls}
      </div>
      {monitorOn && <VoiceMonitor onActivity={onActivity} onFailed={onFailed} />}
      <div className="teleprompter__main">
        {body}
        {!editing && (
          <div className="teleprompter__frame">
            {/* The reader with its reading line; the time left sits under it, never over the script. */}
            <div className="teleprompter__view">
              <div
                ref={reader}
                className="teleprompter__reader"
                role="region"
                aria-label={label}
                tabIndex={0}
                style={{ fontSize: prefs.size }}
                data-mode={mode}
                data-playing={playing}
                onScroll={onScroll}
                onWheel={markUser}
                onPointerDown={markUser}
                onTouchStart={markUser}
                onKeyDown={(e) => {
                  markUser();
                  if (e.key === " " && e.target === e.currentTarget) {
                    e.preventDefault();
                    toggle();
                  }
                }}
              >
                {blank ? (
                  empty
                ) : (
                  <div ref={content} className="teleprompter__text">
                    <MarkdownView text={text} document={doc} onRendered={onRendered} />
                  </div>
                )}
              </div>
              <div className="teleprompter__line" aria-hidden="true" />
            </div>
            {left && <span className="teleprompter__left">{left}</span>}
          </div>
        )}
        {aside && <aside className="teleprompter__aside">{aside}</aside>}
      </div>
    </div>
  );
}
