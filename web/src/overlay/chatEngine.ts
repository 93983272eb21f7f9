// Runs the assistant's answers: turns a typed question, a sent transcript or a follow-up into
// one `send_chat` request, streams the reply into a chat store and stops it on request. At most
// one chat run is current in the whole front end; starting another stops it.
//
// Usage:
//   const engine = createChatEngine(overlayChatStore);
//   enterSessionChat(overlayChatStore, sessionId);  // as an overlay session's page appears
//   engine.send({ question, quotes, agentId });     // false when refused
//   engine.stop();                                  // also before the page ends its session
//
// A native run follows "vyr:session-ended" for as long as it runs: the native side ends the run
// with the session and tells nothing else, so the run is then finished as stopped, its partial
// answer kept and recorded into the meeting, whether or not a page is still there.
//
// The composed text and the plain history are pure functions, exported for their own tests.

import { Channel, invoke, isDesktop, frameworkFilteredMessage } from "../lib/bridge";
import { BUILT_IN_AGENT_ID } from "../lib/storage";
import { followDesktopEvent } from "../lib/useDesktopEvent";
import { isRecord } from "../lib/validators";
import {
  COMPLETIONS,
  MAX_ATTACHMENTS,
  MAX_MESSAGE,
  newId,
  type ChatFile,
  type ChatUsage,
  type Completion,
  type Exchange,
  type HistoryMessage,
  type Quote,
  type TranscriptContext,
  type TranscriptExcerpt,
} from "./chatModel";
import { composeQuestion, exchangeFingerprint, isCompleted, meetingExchange, plainHistory } from "./chatMessages";
import { parseCitations, parseKnowledge } from "./vyrs";
import {
  activeConversation,
  appendExchange,
  ensureConversationForAgent,
  mapConversation,
  settleSession,
  updateExchange,
  type ChatStore,
} from "./chatStore";
import { buildContext } from "./chatContext";
import { keepSessionChat, restoreSessionChat } from "./chatKeep";
import { acceptMemoryReply, planMemoryPass, type MemoryPlan } from "./chatMemory";
import { excerptText } from "./transcript";
import { CONTEXT_FAILED, parseTranscriptContext, previousQuestion, transcriptContextQuery, typedContextQuery } from "./transcriptContext";

export const NOT_DESKTOP_ANSWER = "AI answers need the Olvarn desktop app.";
export const ANSWER_FAILED = "Could not get an answer. Please retry.";
export const FOLLOW_UP_QUESTION = "Go into more detail on that.";
/** Sent to every page when an overlay session ends, for any reason, once its chat run is ended. */
export const SESSION_ENDED_EVENT = "vyr:session-ended";

interface Run {
  requestId: string;
  agentId: string | null;
  conversationId: string;
  exchangeId: string;
  store: ChatStore;
  /** The session whose meeting records the finished exchange, or null. */
  recordTo: string | null;
  /** Where the run was sent, which is also where it is cancelled. */
  transport: ChatTransport;
  /** Ends the run's watch on the session's end; called once the run is over. */
  unwatch: () => void;
}

// The one current run of the whole front end.
let current: Run | null = null;

export interface ChatPolicy {
  version: 1;
  enabled: boolean;
  memoryEnabled: boolean;
}

/** The chat policy of a reply's metadata; memory without the context switched on is refused. */
export function parseChatPolicy(value: unknown): ChatPolicy | null {
  if (!isRecord(value) || value.version !== 1) return null;
  if (typeof value.enabled !== "boolean" || typeof value.memoryEnabled !== "boolean") return null;
  if (value.memoryEnabled && !value.enabled) return null;
  return { version: 1, enabled: value.enabled, memoryEnabled: value.memoryEnabled };
}

// The policy learned from the last reply, per store, until a failure forgets it.
const policies = new WeakMap<ChatStore, ChatPolicy>();

const TOKEN_KEYS = ["inputTokens", "outputTokens", "reasoningTokens", "cachedInputTokens", "cacheWriteTokens"] as const;
/** The usage record of a reply's metadata; one bad count drops the whole record. */
export function parseUsage(value: unknown): ChatUsage | null {
  if (!isRecord(value) || (value.status !== "complete" && value.status !== "partial" && value.status !== "unknown")) return null;
  const usage: ChatUsage = { status: value.status, inputTokens: null, outputTokens: null, reasoningTokens: null, cachedInputTokens: null, cacheWriteTokens: null };
  for (const key of TOKEN_KEYS) {
    const n = value[key];
    if (n === null || n === undefined) continue;
    if (!Number.isInteger(n) || (n as number) < 0 || (n as number) > 1_000_000_000) return null;
    usage[key] = n as number;
  }
  return usage;
}

// ---- Memory passes: at most one per store ---------------------------------------------------

interface MemoryPass {
  requestId: string;
  plan: MemoryPlan;
  unwatch: () => void;
}
const memoryPasses = new Map<ChatStore, MemoryPass>();

function endMemoryPass(store: ChatStore, cancel: boolean): void {
  const pass = memoryPasses.get(store);
  if (!pass) return;
  memoryPasses.delete(store);
  pass.unwatch();
  if (cancel) invoke("cancel_chat_memory", { requestId: pass.requestId }).catch(() => {});
}

/** Cancels every running memory pass (a new question, another store, the page closing). */
export function cancelMemoryPasses(): void {
  for (const store of [...memoryPasses.keys()]) endMemoryPass(store, true);
}

function coveredStillMatch(store: ChatStore, plan: MemoryPlan): boolean {
  const conversation = store.getSnapshot().conversations.find((c) => c.id === plan.conversationId);
  if (!conversation) return false;
  const completed = conversation.exchanges.filter(isCompleted);
  return plan.covered.every((id, i) => completed[i]?.id === id && exchangeFingerprint(completed[i]!) === plan.signature[i]);
}

/** Starts the conversation's next memory pass when the policy allows one and one is due. */
export function planMemory(store: ChatStore, conversationId: string, agentId: string | null): void {
  if (!isDesktop() || !policies.get(store)?.memoryEnabled || memoryPasses.has(store)) return;
  const conversation = store.getSnapshot().conversations.find((c) => c.id === conversationId);
  if (!conversation) return;
  const plan = planMemoryPass(conversation, agentId);
  if (!plan) return;
  const requestId = newId();
  store.update((s) => mapConversation(s, conversationId, (c) => ({ ...c, memoryAttemptAt: plan.completedCount })));
  const unwatch = store.subscribe(() => {
    if (memoryPasses.get(store)?.requestId === requestId && !coveredStillMatch(store, plan)) endMemoryPass(store, true);
  });
  memoryPasses.set(store, { requestId, plan, unwatch });
  invoke("summarize_chat", { requestId, request: plan.request }).then(
    (reply) => {
      if (memoryPasses.get(store)?.requestId !== requestId) return;
      endMemoryPass(store, false);
      const latest = store.getSnapshot().conversations.find((c) => c.id === conversationId);
      const memory = latest ? acceptMemoryReply(plan, reply, latest) : null;
      if (!memory) return;
      store.update((s) =>
        mapConversation(s, conversationId, (c) => {
          const next = { ...c, memory };
          delete next.memoryAttemptAt;
          return next;
        }),
      );
      planMemory(store, conversationId, agentId);
    },
    () => {
      if (memoryPasses.get(store)?.requestId === requestId) endMemoryPass(store, false);
    },
  );
}

export interface SendRequest {
  question: string;
  quotes: readonly Quote[];
  files?: readonly ChatFile[];
  /** Ids of the screenshots attached to the message. */
  screenshots?: readonly string[];
  /** The agent key of the session: an agent id, or "vyr" for the built-in agent. */
  agentKey: string;
  /** The session id while saving to Meetings, else null. */
  recordTo?: string | null;
  /** Prepare transcript context for this question (the chat's transcript-context switch). */
  transcriptContext?: boolean;
}

export interface ChatEngine {
  send(request: SendRequest): boolean;
  sendTranscript(request: SendRequest & { excerpt: TranscriptExcerpt }): boolean;
  followUp(agentKey: string, recordTo?: string | null, transcriptContext?: boolean): "busy" | "no-answer" | "started";
  /** Asks a failed or finished typed exchange of the active conversation again. */
  retry(exchangeId: string, agentKey: string, recordTo?: string | null): boolean;
  stop(): void;
  busy(): boolean;
}

function isStreaming(): boolean {
  if (!current) return false;
  const conversation = current.store.getSnapshot().conversations.find((c) => c.id === current!.conversationId);
  return conversation?.exchanges.some((e) => e.id === current!.exchangeId && e.status === "streaming") ?? false;
}

function recordIntoMeeting(run: Run): void {
  if (run.recordTo === null) return;
  const conversation = run.store.getSnapshot().conversations.find((c) => c.id === run.conversationId);
  const e = conversation?.exchanges.find((x) => x.id === run.exchangeId);
  const exchange = e ? meetingExchange(e) : null;
  if (!exchange) return;
  invoke("record_chat_exchange", { sessionId: run.recordTo, conversationId: run.conversationId, exchange }).catch(() => {});
}

/**
 * What a native run needs to record its exchange itself, as stopped with what it had written, when
 * the page goes away during the answer (reloaded, or its web process gone): the session's meeting,
 * the conversation and the exchange as the meeting keeps it. Nothing while the session is not saved.
 */
function recordedByTheRun(run: Run): Pick<ChatRequest, "recordTo" | "conversationId" | "exchange"> {
  if (run.recordTo === null) return {};
  const conversation = run.store.getSnapshot().conversations.find((c) => c.id === run.conversationId);
  const e = conversation?.exchanges.find((x) => x.id === run.exchangeId);
  // Asked as it stands; the run puts in the answer and the status.
  const asked = e ? meetingExchange({ ...e, status: "stopped", answer: "…" }) : null;
  if (!asked || asked.askedAtMs === undefined) return {};
  return { recordTo: run.recordTo, conversationId: run.conversationId, exchange: { ...asked, answer: "" } };
}

/**
 * Stops a run as the Stop button does: a streaming exchange becomes "stopped" with what it has
 * written, and is recorded into the meeting. `cancel` false when the native side ended it itself.
 */
function stopRun(run: Run, cancel: boolean): void {
  if (current === run) current = null;
  run.unwatch();
  if (cancel) run.transport.cancel(run.requestId);
  run.store.update((s) =>
    updateExchange(s, run.conversationId, run.exchangeId, (e) =>
      e.status === "streaming" ? { ...e, status: "stopped", preparingContext: false } : e,
    ),
  );
  recordIntoMeeting(run);
}

// The overlay session each store's chat was last in.
const storeSessions = new WeakMap<ChatStore, string>();

/**
 * An overlay session's page appears: in a session other than the store's last one, nothing is
 * left running from before. A run of the store still going is stopped as Stop does, and what the
 * earlier session left (an answer still marked as streaming, the cards' exchanges) is settled.
 * The same session again (the page shown anew) changes nothing.
 */
export function enterSessionChat(store: ChatStore, sessionId: string): void {
  if (storeSessions.get(store) === sessionId) return;
  storeSessions.set(store, sessionId);
  if (current?.store === store) stopRun(current, true);
  // A page shown anew after going away shows the session's exchanges again.
  restoreSessionChat(store, sessionId);
  store.update(settleSession);
  keepSessionChat(store, sessionId);
}

/** One chat request as the transport sends it. */
export interface ChatRequest {
  requestId: string;
  input: string | null;
  transcript: { seconds: number; text: string } | null;
  screenshots: string[];
  history: HistoryMessage[];
  context: unknown;
  agentId: string | null;
  transcriptContext?: TranscriptContext;
  /** The saved session, conversation and exchange the native run records when the page goes away. */
  recordTo?: string;
  conversationId?: string;
  exchange?: Record<string, unknown>;
}

/**
 * Where chat requests go: the native chat run by default; the practice call answers from a
 * script. `send` delivers the run's events to `onEvent` and rejects when the request is refused.
 */
export interface ChatTransport {
  send(request: ChatRequest, onEvent: (event: unknown) => void): Promise<unknown>;
  cancel(requestId: string): void;
}

const nativeTransport: ChatTransport = {
  send(request, onEvent) {
    return invoke("send_chat", { ...request, onEvent: new Channel<unknown>(onEvent) });
  },
  cancel(requestId) {
    invoke("cancel_chat", { requestId }).catch(() => {});
  },
};

export function createChatEngine(store: ChatStore, transport: ChatTransport | null = null): ChatEngine {
  const sender = transport ?? nativeTransport;
  const finish = (run: Run, change: Partial<Exchange>) => {
    if (current === run) current = null;
    run.unwatch();
    store.update((s) => updateExchange(s, run.conversationId, run.exchangeId, change));
    if (change.status === "done" || change.status === "error") recordIntoMeeting(run);
    if (change.status === "done") planMemory(store, run.conversationId, run.agentId);
  };

  const start = (
    exchange: Exchange,
    input: string | null,
    agentKey: string,
    transcript: TranscriptExcerpt | null,
    recordTo: string | null,
    prepareContext = false,
  ) => {
    stopCurrent();
    cancelMemoryPasses();
    store.update((s) => ensureConversationForAgent(s, agentKey));
    const conversation = activeConversation(store.getSnapshot());
    // A retried exchange keeps its place and is asked with what came before it.
    const at = conversation.exchanges.findIndex((e) => e.id === exchange.id);
    const before = at < 0 ? conversation.exchanges : conversation.exchanges.slice(0, at);
    const history = plainHistory(before, true);
    const policy = policies.get(store);
    const context = policy?.enabled ? buildContext(before, exchange, policy.memoryEnabled ? (conversation.memory ?? null) : null) : null;
    if (prepareContext) exchange = { ...exchange, preparingContext: true };
    if (at < 0) store.update((s) => appendExchange(s, conversation.id, exchange));
    else store.update((s) => updateExchange(s, conversation.id, exchange.id, () => exchange));
    const agentId = agentKey === BUILT_IN_AGENT_ID ? null : agentKey;
    const run: Run = {
      requestId: newId(),
      agentId,
      conversationId: conversation.id,
      exchangeId: exchange.id,
      store,
      recordTo,
      transport: sender,
      unwatch: () => {},
    };
    current = run;
    if (transport === null && !isDesktop()) {
      finish(run, { status: "error", error: NOT_DESKTOP_ANSWER });
      return;
    }
    // Subscribed before the request goes out, so the session cannot end unseen in between.
    if (sender === nativeTransport) {
      run.unwatch = followDesktopEvent(SESSION_ENDED_EVENT, () => {
        if (current === run) stopRun(run, false);
      });
    }
    const apply = (fn: (e: Exchange) => Exchange) =>
      store.update((s) => updateExchange(s, run.conversationId, run.exchangeId, fn));
    const onEvent = (event: unknown) => {
      if (current !== run || !isRecord(event)) return;
      switch (event.kind) {
        case "metadata": {
          const policy = parseChatPolicy(event.context);
          if (policy) policies.set(store, policy);
          const usage = parseUsage(event.usage);
          const completion = (COMPLETIONS as readonly unknown[]).includes(event.completion) ? (event.completion as Completion) : null;
          if (usage || completion) {
            apply((e) => ({ ...e, ...(usage ? { usage } : {}), ...(completion ? { completion } : {}) }));
          }
          break;
        }
        case "delta":
          if (typeof event.text === "string") apply((e) => ({ ...e, answer: e.answer + event.text }));
          break;
        case "knowledge": {
          const knowledge = parseKnowledge(event.knowledge);
          apply((e) => {
            const next = { ...e };
            delete next.citations;
            if (knowledge) next.knowledge = knowledge;
            else delete next.knowledge;
            return next;
          });
          break;
        }
        case "citations":
          apply((e) => ({ ...e, citations: parseCitations(event.citations, e.knowledge ?? null) }));
          break;
        case "done":
          finish(run, { status: "done" });
          break;
        case "error": {
          policies.delete(store);
          const change: Partial<Exchange> = { status: "error", error: frameworkFilteredMessage(event.message, ANSWER_FAILED) };
          if (typeof event.reason === "string") change.errorReason = event.reason;
          finish(run, change);
          break;
        }
      }
    };
    const fail = (reason: unknown) => {
      policies.delete(store);
      if (current === run) finish(run, { status: "error", error: frameworkFilteredMessage(reason, ANSWER_FAILED) });
    };
    const send = (transcriptContext: TranscriptContext | null) => {
      if (current !== run) return;
      const request: ChatRequest = {
        requestId: run.requestId,
        input,
        transcript: transcript ? { seconds: transcript.seconds, text: excerptText(transcript) } : null,
        screenshots: exchange.screenshots?.map((shot) => shot.id) ?? [],
        history,
        context,
        agentId,
      };
      if (transcriptContext) request.transcriptContext = transcriptContext;
      Object.assign(request, recordedByTheRun(run));
      sender.send(request, onEvent).catch(fail);
    };
    if (!prepareContext) {
      send(exchange.contextPrepared ? (exchange.transcriptContext ?? null) : null);
      return;
    }
    const questions = before.filter((e) => e.vyrId === undefined).map((e) => e.question);
    const query = transcript
      ? transcriptContextQuery(input ?? "", transcript.lines.map((l) => `${l.label}: ${l.text}`), previousQuestion(questions))
      : typedContextQuery(exchange.question || (input ?? ""), previousQuestion(questions));
    invoke("get_chat_transcript_context", { query }).then(
      (reply) => {
        if (current !== run) return;
        const parsed = reply === null ? null : parseTranscriptContext(reply);
        if (parsed === undefined) {
          finish(run, { status: "error", error: CONTEXT_FAILED, preparingContext: false });
          return;
        }
        apply((e) => {
          const next: Exchange = { ...e, preparingContext: false, contextPrepared: true };
          if (parsed) next.transcriptContext = parsed;
          else delete next.transcriptContext;
          return next;
        });
        send(parsed);
      },
      () => {
        if (current === run) finish(run, { status: "error", error: CONTEXT_FAILED, preparingContext: false });
      },
    );
  };

  function stopCurrent() {
    if (current) stopRun(current, true);
  }

  const newExchange = (
    question: string,
    quotes: readonly Quote[],
    files: readonly ChatFile[] | undefined,
    screenshots: readonly string[] = [],
  ): Exchange => {
    const e: Exchange = { id: newId(), question: question.trim(), quotes: [...quotes], answer: "", status: "streaming", askedAtMs: Date.now() };
    if (files && files.length) e.files = [...files];
    if (screenshots.length) e.screenshots = screenshots.map((id) => ({ id }));
    return e;
  };

  return {
    send({ question, quotes, files, screenshots = [], agentKey, recordTo = null, transcriptContext = false }) {
      const input = composeQuestion({ question, quotes, files: files ?? [], screenshots: screenshots.length });
      if (input === "" || input.length > MAX_MESSAGE || (files?.length ?? 0) > MAX_ATTACHMENTS) return false;
      if (screenshots.length > MAX_ATTACHMENTS || isStreaming()) return false;
      start(newExchange(question, quotes, files, screenshots), input, agentKey, null, recordTo, transcriptContext);
      return true;
    },
    sendTranscript({ question, quotes, files, screenshots = [], agentKey, excerpt, recordTo = null, transcriptContext = false }) {
      if (excerpt.lines.length === 0 || isStreaming() || (files?.length ?? 0) > MAX_ATTACHMENTS) return false;
      if (screenshots.length > MAX_ATTACHMENTS) return false;
      const given = question.trim() !== "" || quotes.length > 0 || (files?.length ?? 0) > 0;
      const note = given ? composeQuestion({ question, quotes, files: files ?? [] }) : "";
      if (note.length > MAX_MESSAGE) return false;
      const exchange = newExchange(question, quotes, files, screenshots);
      exchange.transcript = excerpt;
      start(exchange, note === "" ? null : note, agentKey, excerpt, recordTo, transcriptContext);
      return true;
    },
    followUp(agentKey, recordTo = null, transcriptContext = false) {
      if (isStreaming()) return "busy";
      const conversation = activeConversation(store.getSnapshot());
      if (!conversation.exchanges.some((e) => (e.status === "done" || e.status === "stopped") && e.answer.trim() !== "")) {
        return "no-answer";
      }
      start(newExchange(FOLLOW_UP_QUESTION, [], undefined), FOLLOW_UP_QUESTION, agentKey, null, recordTo, transcriptContext);
      return "started";
    },
    retry(exchangeId, agentKey, recordTo = null) {
      const conversation = activeConversation(store.getSnapshot());
      if (isStreaming() || (conversation.agent !== undefined && conversation.agent !== agentKey)) return false;
      const old = conversation.exchanges.find((e) => e.id === exchangeId);
      if (!old || old.vyrId !== undefined) return false;
      const exchange: Exchange = { ...old, answer: "", status: "streaming" };
      for (const key of ["error", "errorReason", "knowledge", "citations", "usage", "completion"] as const) delete exchange[key];
      // The excerpts read for the first attempt are asked with again; only a failed read is redone.
      const prepareAgain = old.error === CONTEXT_FAILED && !old.contextPrepared;
      const screenshots = old.screenshots?.length ?? 0;
      const input = old.transcript
        ? old.question !== "" || old.quotes.length > 0 || (old.files?.length ?? 0) > 0
          ? composeQuestion({ question: old.question, quotes: old.quotes, files: old.files ?? [] })
          : null
        : composeQuestion({ question: old.question, quotes: old.quotes, screenshots, files: old.files ?? [] });
      start(exchange, input, agentKey, old.transcript ?? null, recordTo, prepareAgain);
      return true;
    },
    stop: stopCurrent,
    busy: isStreaming,
  };
}
