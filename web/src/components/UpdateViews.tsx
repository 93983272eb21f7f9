// The update toast, the dashboard's update card and the settings panel's version block.

import { Download } from "lucide-react";
import { useEffect, useState } from "react";
import { progressView, statusLine, type UpdateStatus } from "../lib/updates";
import { useUpdates } from "../lib/useUpdates";
import { MarkdownView } from "./MarkdownView";

export function ProgressBar({ progress }: { progress: UpdateStatus["progress"] }) {
  const view = progressView(progress);
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={view.percent ?? undefined}
      aria-valuetext={view.percent !== null ? `${view.percent}%, ${view.text}` : view.text}
      className="progress"
    >
      <span className="progress__bar" style={{ width: view.percent !== null ? `${view.percent}%` : undefined }} />
      <span className="progress__text">{view.text}</span>
    </div>
  );
}

export function UpdateToast() {
  const { toast, status, busy, update, later, closeUpdated } = useUpdates();
  if (toast.kind === "none") return null;
  // "Close" ends the toast: the one after an update, or a failure that no retry can mend.
  const onAction = () => (toast.action !== "Close" ? update() : toast.kind === "updated" ? closeUpdated() : later());
  return (
    <section
      role="region"
      aria-label="Update"
      className={`update-toast update-toast--${toast.kind}`}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        if (toast.kind === "updated") closeUpdated();
        else if (toast.action) later();
      }}
    >
      <h2 className="update-toast__title">{toast.title}</h2>
      {toast.kind === "downloading" && <ProgressBar progress={status.progress} />}
      {toast.text && <p>{toast.text}</p>}
      {toast.kind === "updated" ? (
        <button type="button" onClick={closeUpdated}>Close</button>
      ) : (
        toast.action && (
          <>
            <button type="button" disabled={busy !== null} onClick={onAction}>{toast.action}</button>
            {toast.action !== "Close" && <button type="button" onClick={later}>Later</button>}
          </>
        )
      )}
      <span className="visually-hidden" role="status">{toast.text ? `${toast.title}. ${toast.text}` : `${toast.title}.`}</span>
    </section>
  );
}

function ReleaseNotes({ notes }: { notes: string | null }) {
  const [open, setOpen] = useState(false);
  if (notes === null) return null;
  return (
    <>
      <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>What's new</button>
      {open && (
        <section tabIndex={0} aria-label="Release notes" className="release-notes">
          <MarkdownView text={notes} document />
        </section>
      )}
    </>
  );
}

export function UpdateCard() {
  const { card, status, busy, update } = useUpdates();
  if (card === null) return null;
  return (
    <section className={`card update-card update-card--${card.kind}`}>
      <h2 className="card__title">
        <Download className="icon" size={18} aria-hidden="true" focusable="false" />
        A new version of Olvarn
      </h2>
      <p>{card.text}</p>
      {card.kind === "downloading" && <ProgressBar progress={status.progress} />}
      {card.line && <p className="card__line">{card.line}</p>}
      {card.action && <button type="button" disabled={busy !== null} onClick={update}>{card.action}</button>}
      <ReleaseNotes notes={status.available?.notes ?? null} />
    </section>
  );
}

const CHECKABLE = new Set(["idle", "upToDate", "available", "error"]);

export function UpdatePanel() {
  const { supported, status, notice, card, busy, update, check } = useUpdates();
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 60_000);
    return () => window.clearInterval(timer);
  }, []);
  if (!supported) {
    return (
      <div className="update-panel">
        <p>Olvarn for Windows</p>
        <a href="/download">Download for Windows</a>
      </div>
    );
  }
  const build = status.buildCommit === "dev" ? "Development build" : status.buildCommit !== "" ? `Build ${status.buildCommit.slice(0, 7)}` : null;
  const line = statusLine(status, notice, now);
  return (
    <div className="update-panel">
      <p>{status.currentVersion !== "" ? `Olvarn ${status.currentVersion}` : "Olvarn"}</p>
      {build && <p className="update-panel__build">{build}</p>}
      <p>Updates download only when you choose Update now, and never during a session.</p>
      {card?.action && <button type="button" disabled={busy !== null} onClick={update}>{card.action}</button>}
      <button type="button" disabled={busy !== null || !CHECKABLE.has(status.state)} onClick={check}>Check for updates</button>
      {status.state === "downloading" && <ProgressBar progress={status.progress} />}
      <p role="status" className="status-line">{line ?? ""}</p>
      <ReleaseNotes notes={status.available?.notes ?? null} />
    </div>
  );
}
