// The practice call: a scripted engine that plays a short call into the real overlay. It drives
// the overlay's listening and cards and answers its chat from prepared texts, and keeps the
// practice library in memory. Nothing it does is recorded, sent to an AI or saved.
//
// Usage:
//   const engine = createPracticeEngine({ answers: "call" });
//   <SessionOverlay practice={{ listening: engine.listening, vyrs: engine.vyrs, chat: engine.chat }} … />
//   engine.beat("more");          // a tour step asks for the rest of the call
//   engine.stop();                // leaving the page: every pending timer is cleared
//
// Every payload is in the shape the native side sends, so it goes through the overlay's parsers.

import { isDetectionMode, type DetectionMode } from "../lib/agents";
import type { ChatRequest, ChatTransport } from "../overlay/chatEngine";
import { createChatStore, type ChatStore } from "../overlay/chatStore";
import type { Channel } from "../overlay/listening";
import type { ListeningDriver } from "../overlay/useListening";
import type { VyrDriver } from "../overlay/useVyrs";
import { createPracticeLibrary, type PracticeLibrary } from "./practiceLibrary";

export interface PracticeProgress {
  themOn: boolean;
  youOn: boolean;
  /** Call lines played. */
  lines: number;
  /** Answers of vyrs finished. */
  vyrAnswered: number;
  /** Chat answers finished. */
  chatAnswered: number;
}

export type PracticeBeat = "question" | "more";

export interface PracticeLine {
  turnId: string;
  speaker: "them" | "you";
  voice?: number;
  startMs: number;
  delayMs: number;
  text: string;
  /** Played only once the tour asks for more of the call. */
  more?: boolean;
}

export const PRACTICE_LINES: readonly PracticeLine[] = [
  { turnId: "them-1-1", speaker: "them", voice: 1, startMs: 0, delayMs: 400, text: "Thanks for making time. We read the rollout plan and have a few questions." },
  { turnId: "you-1-1", speaker: "you", startMs: 3000, delayMs: 1200, text: "Of course. Happy to go through it." },
  { turnId: "them-1-2", speaker: "them", voice: 1, startMs: 5200, delayMs: 1400, text: "The timeline looks tight. We'd want the first team using it by March." },
  { turnId: "you-1-2", speaker: "you", startMs: 8000, delayMs: 1400, text: "March works if the pilot starts in January." },
  { turnId: "them-1-3", speaker: "them", voice: 2, startMs: 10600, delayMs: 1600, text: "What does onboarding look like for a team of forty people?" },
  { turnId: "you-1-3", speaker: "you", startMs: 14000, delayMs: 600, text: "Good question. Let me walk you through it.", more: true },
  { turnId: "them-1-4", speaker: "them", voice: 1, startMs: 17200, delayMs: 2000, text: "And how is our data handled during the pilot?", more: true },
];

export const LINE_LENGTH_MS = 2400;
export const FIRST_QUESTION = "What does onboarding look like for a team of forty people?";
export const SECOND_QUESTION = "How is our data handled during the pilot?";

export const ONBOARDING_ANSWER =
  "Onboarding takes two weeks. In week 1 we hold a kickoff, finish the setup together and start a pilot group of five people. " +
  "In week 2 we run two training sessions for the rest of the team, so all forty are using it by the end of the fortnight.";
export const PRICING_REPLY =
  "Tell them you'll send the pricing after the call, with the seat count for a team of forty and what the pilot costs.";
export const DATA_REPLY =
  "During the pilot their data stays in their own workspace, is encrypted in transit and at rest, and is deleted when the pilot ends unless they go ahead.";
export const SUMMARY_REPLY =
  "So far: they read the rollout plan, want the first team using it by March, and you said that works if the pilot starts in January. " +
  "Their open question is how onboarding works for a team of forty.";
export const NEXT_STEPS_REPLY =
  "Next steps:\n1. Send the rollout plan with the January pilot dates.\n2. Share the onboarding schedule for the team of forty.\n3. E-mail a summary of the data handling during the pilot.";
export const FALLBACK_REPLY =
  "This is a practice call, so my answers are written ahead of time. In a real session I answer from what was said, your agent's instructions and its knowledge bases.";
export const CANDIDATE_ANSWER =
  "In my last role I led a small team through a move to a new system. I planned it in stages, kept everyone informed each week, and we finished two weeks early.";

/** The prepared reply to a typed question, chosen by its words. */
export function keywordReply(question: string): string {
  const q = question.toLowerCase();
  if (/\b(price|pricing|cost|costs|budget|seats?)\b/.test(q)) return PRICING_REPLY;
  if (/\b(data|privacy|security)\b/.test(q)) return DATA_REPLY;
  if (/\b(summary|summarise|summarize|recap)\b|so far/.test(q)) return SUMMARY_REPLY;
  if (/follow[- ]?ups?\b|next steps?\b|\be-?mail\b/.test(q)) return NEXT_STEPS_REPLY;
  return FALLBACK_REPLY;
}

/** The answer text cut into chunks of three words, the spaces kept. */
export function answerChunks(text: string): string[] {
  const words = text.match(/\s*\S+\s*/g) ?? [];
  const chunks: string[] = [];
  for (let i = 0; i < words.length; i += 3) chunks.push(words.slice(i, i + 3).join(""));
  return chunks;
}

export interface PracticeEngine {
  chat: { store: ChatStore; transport: ChatTransport };
  library: PracticeLibrary;
  listening: ListeningDriver;
  vyrs: VyrDriver;
  beat(name: PracticeBeat): void;
  progress(): PracticeProgress;
  subscribe(listener: (progress: PracticeProgress) => void): () => void;
  stop(): void;
}

interface PracticeVyr {
  vyrId: string;
  mode: "auto" | "manual";
  status: "detecting" | "suggested" | "answering" | "done";
  question: string;
  trigger: string;
  answer: string;
  createdAtMs: number;
}

export function createPracticeEngine({ answers }: { answers: "call" | "agent" }): PracticeEngine {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const chatTimers = new Map<string, Set<ReturnType<typeof setTimeout>>>();
  let stopped = false;

  const later = (ms: number, fn: () => void, group?: Set<ReturnType<typeof setTimeout>>) => {
    if (stopped) return null;
    const timer = setTimeout(() => {
      timers.delete(timer);
      group?.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
    group?.add(timer);
    return timer;
  };
  const cancel = (timer: ReturnType<typeof setTimeout> | null) => {
    if (timer === null) return;
    clearTimeout(timer);
    timers.delete(timer);
  };

  // ---- Progress ----
  let progress: PracticeProgress = { themOn: false, youOn: false, lines: 0, vyrAnswered: 0, chatAnswered: 0 };
  const progressListeners = new Set<(p: PracticeProgress) => void>();
  const advance = (change: Partial<PracticeProgress>) => {
    progress = { ...progress, ...change };
    for (const l of [...progressListeners]) l(progress);
  };

  // ---- Listening ----
  const statusSinks = new Set<(payload: unknown) => void>();
  const turnSinks = new Set<(payload: unknown) => void>();
  let revision = 0;
  let source: { kind: "system" } | { kind: "app"; id: string; name: string } = { kind: "system" };
  let nextLine = 0;
  let unlocked = PRACTICE_LINES.filter((l) => !l.more).length;
  let lineTimer: ReturnType<typeof setTimeout> | null = null;

  const statusPayload = () => {
    const anyOn = progress.themOn || progress.youOn;
    const channel = (on: boolean) => ({ state: on ? "streaming" : "off", dropsCount: 0 });
    return {
      state: revision === 0 ? "idle" : anyOn ? "listening" : "paused",
      ...(revision !== 0 && !anyOn ? { pauseReason: "user" } : {}),
      transcribe: { them: progress.themOn, you: progress.youOn },
      revision,
      channels: { them: channel(progress.themOn), you: channel(progress.youOn) },
      aec: true,
      source: source.kind === "app" ? { ...source, gone: false } : source,
    };
  };
  const publishStatus = () => {
    const payload = statusPayload();
    for (const s of [...statusSinks]) s(payload);
    return payload;
  };

  const scheduleLine = () => {
    if (lineTimer !== null || !progress.themOn || nextLine >= unlocked) return;
    const line = PRACTICE_LINES[nextLine]!;
    lineTimer = later(line.delayMs, () => {
      lineTimer = null;
      if (!progress.themOn) return;
      nextLine += 1;
      const turn: Record<string, unknown> = {
        turnId: line.turnId,
        speaker: line.speaker,
        text: line.text,
        isFinal: true,
        startMs: line.startMs,
        endMs: line.startMs + LINE_LENGTH_MS,
      };
      if (line.voice !== undefined) turn.voice = line.voice;
      for (const s of [...turnSinks]) s(turn);
      advance({ lines: progress.lines + 1 });
      if (line.turnId === "them-1-3") detectQuestion(FIRST_QUESTION, "them-1-3");
      scheduleLine();
    });
  };

  const setTranscription = (channel: Channel, on: boolean) => {
    revision += 1;
    advance(channel === "them" ? { themOn: on } : { youOn: on });
    const payload = publishStatus();
    if (channel === "them") {
      if (on) scheduleLine();
      else {
        cancel(lineTimer);
        lineTimer = null;
      }
    }
    return payload;
  };

  const listening: ListeningDriver = {
    subscribe(onStatus, onTurn) {
      statusSinks.add(onStatus);
      turnSinks.add(onTurn);
      return () => {
        statusSinks.delete(onStatus);
        turnSinks.delete(onTurn);
      };
    },
    status: statusPayload,
    setTranscription: async (channel, on) => setTranscription(channel, on),
    async setSource(appId) {
      source = appId === null ? { kind: "system" } : { kind: "app", id: appId, name: "The chosen app" };
      revision += 1;
      return publishStatus();
    },
  };

  // ---- Vyrs ----
  const vyrSinks = new Set<(payload: unknown) => void>();
  const vyrStatusSinks = new Set<(payload: unknown) => void>();
  let detection: DetectionMode = "assist";
  let vyrRevision = 0;
  let cardCount = 0;
  const cards = new Map<string, PracticeVyr>();

  const vyrStatus = () => ({ state: "ready", detectionMode: detection, auto: detection === "auto" });
  const vyrPayload = (card: PracticeVyr) => ({
    vyrId: card.vyrId,
    revision: ++vyrRevision,
    mode: card.mode,
    status: card.status,
    question: card.question,
    triggerTurnIds: [card.trigger],
    answer: card.answer,
    questionEndMs: (PRACTICE_LINES.find((l) => l.turnId === card.trigger)?.startMs ?? 0) + LINE_LENGTH_MS,
    createdAtMs: card.createdAtMs,
    emittedAtMs: Date.now(),
  });
  const publishVyr = (card: PracticeVyr, change: Partial<PracticeVyr> = {}) => {
    Object.assign(card, change);
    const payload = vyrPayload(card);
    for (const s of [...vyrSinks]) s(payload);
  };
  const newVyr = (mode: PracticeVyr["mode"], question: string, trigger: string, status: PracticeVyr["status"]): PracticeVyr => {
    cardCount += 1;
    const card: PracticeVyr = { vyrId: `practice-${cardCount}`, mode, status, question, trigger, answer: "", createdAtMs: Date.now() };
    cards.set(card.vyrId, card);
    publishVyr(card);
    return card;
  };

  const answerVyr = (card: PracticeVyr, text: string) => {
    publishVyr(card, { status: "answering", answer: "" });
    const chunks = answerChunks(text);
    let at = 400;
    let answer = "";
    for (const chunk of chunks) {
      later(at, () => {
        answer += chunk;
        publishVyr(card, { answer });
      });
      at += 70;
    }
    later(at - 70 + 100, () => {
      publishVyr(card, { status: "done", answer: text });
      advance({ vyrAnswered: progress.vyrAnswered + 1 });
    });
  };
  const preparedAnswer = (question: string) => (question === FIRST_QUESTION ? ONBOARDING_ANSWER : keywordReply(question));

  function detectQuestion(question: string, trigger: string) {
    if (detection === "off") return;
    const card = newVyr("auto", question, trigger, "detecting");
    later(700, () => {
      if (detection === "auto") answerVyr(card, preparedAnswer(question));
      else publishVyr(card, { status: "suggested" });
    });
  }

  const latestQuestion = () =>
    PRACTICE_LINES.slice(0, nextLine).some((l) => l.turnId === "them-1-4")
      ? { question: SECOND_QUESTION, trigger: "them-1-4" }
      : { question: FIRST_QUESTION, trigger: "them-1-3" };

  const vyrs: VyrDriver = {
    subscribe(onVyr, onStatus) {
      vyrSinks.add(onVyr);
      vyrStatusSinks.add(onStatus);
      return () => {
        vyrSinks.delete(onVyr);
        vyrStatusSinks.delete(onStatus);
      };
    },
    snapshot: () => ({ vyrs: [], status: vyrStatus() }),
    async request(retryOf) {
      const old = retryOf !== null ? cards.get(retryOf) : undefined;
      const asked = old ? { question: old.question, trigger: old.trigger } : latestQuestion();
      const card = newVyr("manual", asked.question, asked.trigger, "detecting");
      later(500, () => answerVyr(card, preparedAnswer(asked.question)));
    },
    dismiss(vyrId) {
      cards.delete(vyrId);
    },
    async setMode(mode) {
      detection = mode;
      const status = vyrStatus();
      for (const s of [...vyrStatusSinks]) s(status);
      return status;
    },
    async setAgent(_agentId, mode) {
      if (isDetectionMode(mode)) detection = mode;
      return vyrStatus();
    },
  };

  // ---- Chat ----
  const store = createChatStore();
  const transport: ChatTransport = {
    async send(request: ChatRequest, onEvent) {
      const group = new Set<ReturnType<typeof setTimeout>>();
      chatTimers.set(request.requestId, group);
      const reply =
        request.transcript !== null ? SUMMARY_REPLY : answers === "agent" ? CANDIDATE_ANSWER : keywordReply(request.input ?? "");
      let at = 500;
      for (const chunk of answerChunks(reply)) {
        later(at, () => onEvent({ kind: "delta", text: chunk }), group);
        at += 70;
      }
      later(
        at - 70 + 100,
        () => {
          chatTimers.delete(request.requestId);
          onEvent({ kind: "done" });
          advance({ chatAnswered: progress.chatAnswered + 1 });
        },
        group,
      );
    },
    cancel(requestId) {
      const group = chatTimers.get(requestId);
      if (!group) return;
      for (const timer of group) cancel(timer);
      chatTimers.delete(requestId);
    },
  };

  return {
    chat: { store, transport },
    library: createPracticeLibrary(),
    listening,
    vyrs,
    beat(name) {
      if (stopped) return;
      if (name === "question") {
        if (!progress.themOn) setTranscription("them", true);
        return;
      }
      unlocked = PRACTICE_LINES.length;
      if (!progress.themOn) setTranscription("them", true);
      else scheduleLine();
      later(2600, () => {
        if (detection === "off") return;
        newVyr("auto", SECOND_QUESTION, "them-1-4", "suggested");
      });
    },
    progress: () => progress,
    subscribe(listener) {
      progressListeners.add(listener);
      return () => progressListeners.delete(listener);
    },
    stop() {
      stopped = true;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      chatTimers.clear();
      lineTimer = null;
    },
  };
}
