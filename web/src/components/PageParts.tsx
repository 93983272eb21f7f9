// Small pieces the records pages share: dialogs, confirmations, menus, the navigation notice and
// the "no longer exists" state.

import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import "./records.css";

/** A notice handed over in the navigation state: shown once, then the state is cleared. */
export function useNavigationNotice(): [string | null, (text: string | null) => void] {
  const location = useLocation();
  const navigate = useNavigate();
  const [status, setStatus] = useState<string | null>(() => noticeOf(location.state));
  useEffect(() => {
    if (noticeOf(location.state) === null) return;
    navigate(location.pathname, { replace: true, state: null });
    // Only the state the page was opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return [status, setStatus];
}

function noticeOf(state: unknown): string | null {
  if (typeof state !== "object" || state === null) return null;
  const notice = (state as { notice?: unknown }).notice;
  return typeof notice === "string" && notice.trim() !== "" && notice.length <= 200 ? notice : null;
}

export function StatusLine({ text }: { text: string | null }) {
  return (
    <p role="status" aria-live="polite" className="status-line">
      {text ?? ""}
    </p>
  );
}

export function Dialog({ title, onClose, children, busy = false, className }: { title: string; onClose: () => void; children: ReactNode; busy?: boolean; className?: string }) {
  const id = useId();
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby={id}
      className={`dialog${className ? ` ${className}` : ""}`}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !busy) onClose();
      }}
    >
      <div className="dialog__panel">
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

/** A confirmation with a dangerous action; a failure stays in it. */
export function ConfirmDialog({ title, body, action, busyAction, onConfirm, onClose }: { title: string; body: string; action: string; busyAction: string; onConfirm: () => Promise<string | null>; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    const failure = await onConfirm();
    setBusy(false);
    if (failure !== null) setError(failure);
  };
  return (
    <Dialog title={title} onClose={onClose} busy={busy}>
      <form onSubmit={submit}>
        <p>{body}</p>
        {error && <p role="alert" className="field__error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" className="button--danger" disabled={busy}>{busy ? busyAction : action}</button>
        </div>
      </form>
    </Dialog>
  );
}

export interface MenuItem {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  danger?: boolean;
}

export function Menu({ label, items }: { label: string; items: MenuItem[] }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  return (
    <div className="menu" ref={root}>
      <button type="button" aria-haspopup="menu" aria-expanded={open} aria-label={label} title={label} onClick={() => setOpen(!open)}>
        ⋯
      </button>
      {open && (
        <div role="menu" aria-label={label} className="menu__list" onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              disabled={item.disabled}
              className={item.danger ? "button--danger" : undefined}
              onClick={() => {
                setOpen(false);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function MissingState({ title, text, back, to }: { title: string; text: string; back: string; to: string }) {
  return (
    <section className="card missing">
      <h2>{title}</h2>
      <p>{text}</p>
      <Link to={to}>{back}</Link>
    </section>
  );
}

export function FailedState({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div role="alert" className="failed">
      <p>{message}</p>
      <button type="button" onClick={onRetry}>Retry</button>
    </div>
  );
}

export function Breadcrumb({ to, section, current }: { to: string; section: string; current: string }) {
  return (
    <nav aria-label="Breadcrumb" className="breadcrumb">
      <Link to={to}>{section}</Link> <span aria-hidden="true">/</span> <span aria-current="page">{current}</span>
    </nav>
  );
}

/** A field's error under it. */
export function FieldError({ id, text }: { id: string; text: string | undefined }) {
  return text ? <p id={id} className="field__error">{text}</p> : null;
}

export const shortDate = (iso: string) => {
  const d = new Date(iso);
  return Number.isFinite(d.getTime()) ? d.toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" }) : "";
};
