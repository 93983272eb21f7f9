// Small pieces the records pages share: dialogs, confirmations, menus, the navigation notice and
// the "no longer exists" state.

import { Ellipsis } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { dateText } from "../lib/dates";
import { Modal } from "./Modal";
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

/**
 * A dialog whose content, its form and buttons included, goes whole into the dialog's body; closed
 * by Escape and the backdrop unless a request is running.
 */
export function Dialog({ title, onClose, children, busy = false, className }: { title: string; onClose: () => void; children: ReactNode; busy?: boolean; className?: string }) {
  return (
    <Modal title={title} onClose={onClose} dismissable={!busy} {...(className ? { className } : {})}>
      {children}
    </Modal>
  );
}

/** A dialog's one request at a time: busy while it runs, then the sentence it failed with, if any. */
export function useSubmit() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (send: () => Promise<string | null>) => {
    setBusy(true);
    setError(null);
    const failure = await send();
    setBusy(false);
    setError(failure);
  };
  return { busy, error, setError, run };
}

/** A confirmation with a dangerous action; a failure stays in it. */
export function ConfirmDialog({ title, body, action, busyAction, onConfirm, onClose }: { title: string; body: string; action: string; busyAction: string; onConfirm: () => Promise<string | null>; onClose: () => void }) {
  const { busy, error, run } = useSubmit();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run(onConfirm);
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      dismissable={!busy}
      onSubmit={submit}
      actions={
        <>
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" className="button--danger" disabled={busy}>{busy ? busyAction : action}</button>
        </>
      }
    >
      <p>{body}</p>
      {error && <p role="alert" className="field__error">{error}</p>}
    </Modal>
  );
}

export interface Details {
  name: string;
  description: string;
}

/**
 * The name and description of an agent or a knowledge base: problems show under the fields and
 * move focus to the first; a request failure shows in the dialog. `children` go below the fields.
 */
export function DetailsDialog(props: {
  title: string;
  submit: string;
  busySubmit: string;
  initial: Details;
  placeholders: Details;
  validate: (d: Details) => Partial<Details>;
  onSubmit: (d: Details) => Promise<string | null>;
  onClose: () => void;
  children?: (busy: boolean) => ReactNode;
}) {
  const [d, setD] = useState<Details>(props.initial);
  const [problems, setProblems] = useState<Partial<Details>>({});
  const { busy, error, run } = useSubmit();
  const nameField = useRef<HTMLInputElement>(null);
  const descriptionField = useRef<HTMLTextAreaElement>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const found = props.validate(d);
    setProblems(found);
    if (found.name) return nameField.current?.focus();
    if (found.description) return descriptionField.current?.focus();
    void run(() => props.onSubmit(d));
  };
  return (
    <Modal
      title={props.title}
      onClose={props.onClose}
      dismissable={!busy}
      onSubmit={submit}
      initialFocus={nameField}
      actions={
        <>
          <button type="button" disabled={busy} onClick={props.onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? props.busySubmit : props.submit}</button>
        </>
      }
    >
      <label className="field">
        Name
        <input ref={nameField} name="name" value={d.name} placeholder={props.placeholders.name} disabled={busy} aria-invalid={!!problems.name} onChange={(e) => setD({ ...d, name: e.target.value })} />
      </label>
      {problems.name && <p className="field__error">{problems.name}</p>}
      <label className="field">
        Description
        <textarea ref={descriptionField} name="description" rows={3} value={d.description} placeholder={props.placeholders.description} disabled={busy} aria-invalid={!!problems.description} onChange={(e) => setD({ ...d, description: e.target.value })} />
      </label>
      <p className={d.description.length > 280 ? "counter counter--over" : "counter"}>{`${d.description.length} / 280`}</p>
      {problems.description && <p className="field__error">{problems.description}</p>}
      {props.children?.(busy)}
      {error && <p role="alert" className="field__error">{error}</p>}
    </Modal>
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
        <Ellipsis size={16} aria-hidden="true" focusable="false" />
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

/** The accessible name of a page title that opens its details: the title as shown, then what it does. */
/** The note beside a list that left out records it could not read, `count` of them. */
export function UnreadableNote({ count, one, many }: { count: number; one: string; many: string }) {
  if (count <= 0) return null;
  const text = count === 1 ? `1 ${one} could not be shown: the server sent it in a form Olvarn can't read.` : `${count} ${many} could not be shown: the server sent them in a form Olvarn can't read.`;
  return <p>{text}</p>;
}

export function titleButtonName(title: string): string {
  return `${title}, edit name and description`;
}

export function Breadcrumb({ to, section, current }: { to: string; section: string; current: string }) {
  return (
    <nav aria-label="Breadcrumb" className="breadcrumb">
      <Link to={to}>{section}</Link> <span aria-hidden="true">/</span> <span aria-current="page">{current}</span>
    </nav>
  );
}

export const shortDate = (iso: string) => {
  const d = new Date(iso);
  return Number.isFinite(d.getTime()) ? dateText(d) : "";
};
