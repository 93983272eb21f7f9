// The dialog that shows the excerpt an answer's citation points at, fetched from the server,
// with the cited quote marked in it.

import { useCallback, useEffect, useRef, useState } from "react";
import { Modal } from "../components/Modal";
import type { Citation } from "./vyrs";
import { fetchSourceExcerpt, highlightQuote, sourceErrorText, sourceLocation, SOURCE_RETRY_MESSAGE, type SourceExcerpt } from "./citationSource";

type Load = { kind: "loading" } | { kind: "loaded"; excerpt: SourceExcerpt } | { kind: "failed"; text: string };

export function SourceDialog({ citation, onClose }: { citation: Citation; onClose: () => void }) {
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    let live = true;
    setLoad({ kind: "loading" });
    fetchSourceExcerpt(citation).then(
      (excerpt) => live && setLoad({ kind: "loaded", excerpt }),
      (error) => live && setLoad({ kind: "failed", text: sourceErrorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [citation, attempt]);
  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  const excerpt = load.kind === "loaded" ? load.excerpt : null;
  const title = excerpt?.name ?? citation.source.name;
  const location = excerpt ? sourceLocation(excerpt.page, excerpt.heading) : sourceLocation(citation.page, citation.heading);
  const parts = excerpt ? highlightQuote(excerpt.text, excerpt.quote) : null;
  return (
    <Modal
      title={title}
      className="source-dialog"
      onClose={onClose}
      initialFocus={close}
      actions={
        <>
          {load.kind === "failed" && load.text === SOURCE_RETRY_MESSAGE && (
            <button type="button" onClick={retry}>
              Retry
            </button>
          )}
          <button type="button" ref={close} onClick={onClose}>
            Close source
          </button>
        </>
      }
    >
      {location !== "" && <p className="source-dialog__location">{location}</p>}
      {load.kind === "loading" && <p role="status">Opening source…</p>}
      {load.kind === "failed" && (
        <p role="status" className="source-dialog__error">
          {load.text}
        </p>
      )}
      {excerpt && (
        <p className="source-dialog__text" data-testid="source-text">
          {parts ? (
            <>
              {parts.before}
              <mark>{parts.match}</mark>
              {parts.after}
            </>
          ) : (
            excerpt.text
          )}
        </p>
      )}
    </Modal>
  );
}
