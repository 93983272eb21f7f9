// The Knowledge bases page ("/knowledge-base"): the user's bases and the dialog that makes one.

import { useEffect, useState } from "react";
import { Link, useNavigate } from "react-router";
import { errorMessage } from "../lib/api";
import { CapacityMeter } from "./CapacityMeter";
import { DetailsDialog, FailedState, StatusLine, shortDate, useNavigationNotice, type Details } from "../components/PageParts";
import { createKnowledgeBase, listKnowledgeBases, plural, validateBase, type KnowledgeBase } from "./kbModel";

type ListState = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; bases: KnowledgeBase[] };

/** The details dialog of a base: name and description. */
export function BaseDetailsDialog(props: { title: string; submit: string; busySubmit: string; initial: Details; onSubmit: (d: Details) => Promise<string | null>; onClose: () => void }) {
  return <DetailsDialog {...props} placeholders={{ name: "Product pricing", description: "What's in it and which calls it helps with. Only you see this." }} validate={validateBase} />;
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
        <button type="button" className="button--primary" onClick={() => setCreating(true)}>New knowledge base</button>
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
