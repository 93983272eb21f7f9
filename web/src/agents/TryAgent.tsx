// "Try this agent": a short chat with the saved agent on a store of its own, recorded nowhere.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type FormEvent } from "react";
import { isDesktop } from "../lib/bridge";
import { useBillingAccount } from "../lib/billingAccount";
import { RotateCcw } from "lucide-react";
import { IconLabel } from "../components/IconLabel";
import { MarkdownView } from "../components/MarkdownView";
import { MAX_MESSAGE } from "../overlay/chatModel";
import { createChatEngine, NOT_DESKTOP_ANSWER, type ChatTransport } from "../overlay/chatEngine";
import { activeConversation, createChatStore, newConversation } from "../overlay/chatStore";
import type { Agent } from "./agentModel";
import "./agents.css";

const FOLLOW_PX = 24;

/** `transport` replaces the native chat (the agent tutorial answers from a script). */
export function TryAgent({ agent, transport = null }: { agent: Pick<Agent, "id" | "name">; transport?: ChatTransport | null }) {
  const store = useMemo(() => createChatStore(), []);
  const engine = useMemo(() => createChatEngine(store, transport), [store, transport]);
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const { refresh } = useBillingAccount();
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const thread = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const conversation = activeConversation(state);
  const streaming = conversation.exchanges.some((e) => e.status === "streaming");
  const seenErrors = useRef(new Set<string>());

  useEffect(() => () => engine.stop(), [engine]);
  useEffect(() => {
    const el = thread.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [state]);
  // An error with a server reason may mean the plan changed: refresh the usage record once per exchange.
  useEffect(() => {
    for (const e of conversation.exchanges) {
      if (e.status === "error" && e.errorReason && !seenErrors.current.has(e.id)) {
        seenErrors.current.add(e.id);
        void refresh({ quiet: true });
      }
    }
  }, [conversation, refresh]);

  const send = (e?: FormEvent) => {
    e?.preventDefault();
    if (text.length > MAX_MESSAGE) return setProblem("Shorten the message to send it.");
    setProblem(null);
    if (text.trim() === "") return;
    if (engine.send({ question: text, quotes: [], agentKey: agent.id })) setText("");
  };

  return (
    <section className="card try-agent" aria-labelledby="try-heading" data-tour="agent-try">
      <div className="try-agent__head">
        <h2 id="try-heading">Try this agent</h2>
        <button type="button" title="Start over. Nothing here is kept." disabled={conversation.exchanges.length === 0} onClick={() => {
          engine.stop();
          store.update(newConversation);
        }}>
          <IconLabel icon={RotateCcw} label="Start over" />
        </button>
      </div>
      <div
        ref={thread}
        className="try-agent__thread"
        onScroll={(e) => {
          const el = e.currentTarget;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
        }}
      >
        {conversation.exchanges.length === 0 && <p>{isDesktop() || transport !== null ? "Ask something the other side might ask in a call, and see how this agent answers." : NOT_DESKTOP_ANSWER}</p>}
        {conversation.exchanges.map((x) => (
          <article key={x.id} className="try-agent__exchange">
            <p className="try-agent__question">{x.question}</p>
            <h3>{agent.name}</h3>
            {x.status === "streaming" && x.answer === "" ? (
              <p>Thinking…</p>
            ) : (
              <div className={x.status === "streaming" ? "answer answer--streaming" : "answer"}>
                <MarkdownView text={x.answer} />
              </div>
            )}
            {x.status === "stopped" && <p className="chip">Stopped</p>}
            {x.status === "error" && (
              <p role="alert">
                {x.error}{" "}
                {x.errorReason !== "answers-used-up" && !streaming && (
                  <button type="button" onClick={() => engine.retry(x.id, agent.id)}>Retry</button>
                )}
              </p>
            )}
          </article>
        ))}
      </div>
      <form onSubmit={send} className="try-agent__composer">
        <label className="visually-hidden" htmlFor="try-agent-message">Message this agent</label>
        <textarea
          id="try-agent-message"
          aria-describedby="try-agent-hint"
          placeholder="Ask this agent…"
          rows={2}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <span id="try-agent-hint" className="visually-hidden">Enter to send. Shift+Enter for a new line.</span>
        {streaming ? (
          <button type="button" onClick={() => engine.stop()}>Stop answer</button>
        ) : (
          <button type="submit">Send</button>
        )}
      </form>
      {problem && <p role="alert" className="field__error">{problem}</p>}
      <p className="field__help">Try uses the saved agent. Nothing here is kept.</p>
    </section>
  );
}
