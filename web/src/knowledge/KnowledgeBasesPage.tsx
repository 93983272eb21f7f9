// The Knowledge bases page ("/knowledge-base"): the user's bases and the dialog that makes one.

import { useEffect, useRef, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";
import { errorMessage } from "../lib/api";
import { Dialog, FailedState, StatusLine, shortDate, useNavigationNotice } from "../components/PageParts";
import { CAPACITY_TOKENS, capacityShort, createKnowledgeBase, listKnowledgeBases, plural, validateBase, type KnowledgeBase } from "./kbModel";

type ListState = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; bases: KnowledgeBase[] };

export function CapacityMeter({ tokens, label }: { tokens: number; label: string }) {
  const over = tokens > CAPACITY_TOKENS;
  return (
    <div className={over ? "meter meter--over" : "meter"}>
      <div
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={CAPACITY_TOKENS}
        aria-valuenow={Math.min(tokens, CAPACITY_TOKENS)}
        aria-valuetext={`${tokens.toLocaleString("en-US")} of 48,000 tokens`}
        className="meter__bar"
        style={{ width: `${Math.min(100, (tokens / CAPACITY_TOKENS) * 100)}%` }}
      />
      <span className="meter__label">{capacityShort(tokens)}</span>
    </div>
  );
}

/** The details dialog of a base: name and description. */
export function BaseDetailsDialog(props: { title: string; submit: string; busySubmit: string; initial: { name: string; description: string }; onSubmit: (d: { name: string; description: string }) => Promise<string | null>; onClose: () => void }) {
  const [name, setName] = useState(props.initial.name);
  const [description, setDescription] = useState(props.initial.description);
  const [problems, setProblems] = useState<{ name?: string; description?: string }>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  const descriptionField = useRef<HTMLTextAreaElement>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const found = validateBase({ name, description });
    setProblems(found);
    if (found.name) return nameField.current?.focus();
    if (found.description) return descriptionField.current?.focus();
    setBusy(true);
    const failure = await props.onSubmit({ name, description });
    setBusy(false);
    setError(failure);
  };
  return (
    <Dialog title={props.title} onClose={props.onClose} busy={busy}>
      <form onSubmit={submit}>
        <label className="field">
          Name
          <input ref={nameField} name="name" value={name} placeholder="Product pricing" disabled={busy} aria-invalid={!!problems.name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        {problems.name && <p className="field__error">{problems.name}</p>}
        <label className="field">
          Description
          <textarea ref={descriptionField} name="description" value={description} rows={3} placeholder="What's in it and which calls it helps with. Only you see this." disabled={busy} aria-invalid={!!problems.description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <p className={description.length > 280 ? "counter counter--over" : "counter"}>{`${description.length} / 280`}</p>
        {problems.description && <p className="field__error">{problems.description}</p>}
        {error && <p role="alert" className="field__error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" disabled={busy} onClick={props.onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? props.busySubmit : props.submit}</button>
        </div>
      </form>
    </Dialog>
  );
}

export default function KnowledgeBasesPage() {
  const navigate = useNavigate();
  const [status] = useNavigationNotice();
  const [list, setList] = useState<ListState>({ state: "loading" });
  const [creating, setCreating] = useState(false);
  const load = () => {
    setList({ state: "loading" });
    listKnowledgeBases().then(
      (bases) => setList({ state: "ready", bases }),
      (error: unknown) => setList({ state: "failed", message: errorMessage(error) }),
    );
  };
  useEffect(load, []);
  return (
    <main className="page knowledge-page">
      <header className="page__header">
        <h1>Knowledge bases</h1>
        <p>Documents and notes an agent can answer from. Attach a knowledge base to an agent on the agent's page.</p>
        <button type="button" onClick={() => setCreating(true)}>New knowledge base</button>
      </header>
      <StatusLine text={status} />
      <section aria-labelledby="kb-heading">
        <h2 id="kb-heading">Your knowledge bases</h2>
        {list.state === "loading" && <p aria-busy="true">Loading your knowledge bases…</p>}
        {list.state === "failed" && <FailedState message={list.message} onRetry={load} />}
        {list.state === "ready" && list.bases.length === 0 && (
          <div className="empty">
            <h3>No knowledge bases yet</h3>
            <p>Add files or paste text into a knowledge base, then attach it to an agent. Its answers can then draw on your own material.</p>
          </div>
        )}
        {list.state === "ready" && list.bases.length > 0 && (
          <ul className="card-grid">
            {list.bases.map((b) => (
              <li key={b.id} className="card kb-card" data-kb={b.id}>
                <h3><Link to={`/knowledge-base/${b.id}`}>{b.name}</Link></h3>
                <p>{b.description.trim() || "No description"}</p>
                <CapacityMeter tokens={b.tokenCount} label={`Capacity used by ${b.name}`} />
                <span className="chip">{plural(b.documentCount, "document", "documents")}</span>
                {b.processingCount > 0 && <span className="chip">{`${b.processingCount} processing`}</span>}
                {b.failedCount > 0 && <span className="chip chip--danger">{`${b.failedCount} failed`}</span>}
                <p className="kb-card__edited">{`Edited ${shortDate(b.updatedAt)}`}</p>
              </li>
            ))}
          </ul>
        )}
      </section>
      {creating && (
        <BaseDetailsDialog
          title="New knowledge base"
          submit="Create knowledge base"
          busySubmit="Creating…"
          initial={{ name: "", description: "" }}
          onClose={() => setCreating(false)}
          onSubmit={async (details) => {
            try {
              const base = await createKnowledgeBase(details);
              navigate(`/knowledge-base/${base.id}`, { state: { notice: "Knowledge base created. Add files or text to it." } });
              return null;
            } catch (error) {
              return errorMessage(error);
            }
          }}
        />
      )}
    </main>
  );
}
