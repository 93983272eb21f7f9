// The legal pages, in both builds: one shared layout with the last-updated date.

import { ArrowLeft } from "lucide-react";
import { useCallback, useEffect, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { IconLabel } from "../../components/IconLabel";
import { SUPPORT_ADDRESS } from "../../lib/contact";
import "./legal.css";

/** The paths of the legal pages, which both builds carry. */
export const LEGAL_PATHS: readonly string[] = ["/terms", "/privacy", "/refund-policy"];

interface LegalText {
  title: string;
  updated: string;
  sections: { heading: string; body: string }[];
}

const TEXTS: Record<string, LegalText> = {
  "/terms": {
    title: "Terms of Service",
    updated: "1 December 2026",
    sections: [
      { heading: "Using Olvarn", body: "You may use Olvarn for your own calls and work. You are responsible for telling the people on a call when the law asks you to say that it is transcribed." },
      { heading: "Your account", body: "Keep your sign-in details to yourself. You can delete your account at any time in Settings." },
      { heading: "Plans and payments", body: "Paid plans renew until you cancel them. Prices are shown before you buy." },
      { heading: "Changes", body: "We tell you about changes to these terms before they apply." },
    ],
  },
  "/privacy": {
    title: "Privacy Policy",
    updated: "1 December 2026",
    sections: [
      { heading: "What we keep", body: "Your account details, the meetings you choose to save, your agents and the documents you upload." },
      { heading: "What stays on your computer", body: "Your notes, scripts and preferences are files and settings on your own computer." },
      { heading: "Analytics", body: "The website counts page visits only after you accept analytics in the cookie settings. The desktop app sends no analytics." },
      { heading: "Your choices", body: "You can download or delete what we keep about you, and delete your account, at any time." },
    ],
  },
  "/refund-policy": {
    title: "Refund Policy",
    updated: "1 December 2026",
    sections: [
      { heading: "Subscriptions", body: "If a new subscription isn't right for you, ask within 14 days of the first payment for a full refund." },
      { heading: "Hour packs", body: "Unused hour packs can be refunded within 14 days of purchase." },
      { heading: "How to ask", body: `Write to ${SUPPORT_ADDRESS} from the address of your account.` },
    ],
  },
};

export function LegalLayout({ title, updated, children }: { title: string; updated: string; children: ReactNode }) {
  return (
    <article className="legal">
      <h1>{title}</h1>
      <p className="legal__updated">{`Last updated ${updated}`}</p>
      {children}
      <nav className="legal__nav" aria-label="Legal">
        <Link to="/terms">Terms of Service</Link>
        <Link to="/privacy">Privacy Policy</Link>
        <Link to="/refund-policy">Refund Policy</Link>
      </nav>
    </article>
  );
}

export function LegalPage({ path }: { path: string }) {
  const text = TEXTS[path];
  if (!text) return null;
  return (
    <LegalLayout title={text.title} updated={text.updated}>
      {text.sections.map((s) => (
        <section key={s.heading}>
          <h2>{s.heading}</h2>
          <p>{s.body}</p>
        </section>
      ))}
    </LegalLayout>
  );
}

/** Whether a key or mouse event asks to go back: Alt+Left, Escape, Backspace, or the mouse's back button. */
export function isBackGesture(event: KeyboardEvent | MouseEvent): boolean {
  if (event instanceof MouseEvent) return event.button === 3;
  if (event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return false;
  if (event.key === "ArrowLeft") return event.altKey;
  return !event.altKey && (event.key === "Escape" || event.key === "Backspace");
}

/**
 * A legal page as a page of the desktop build. It is opened from outside the app frame (the sign-in
 * page among others), so it carries its own way back: the Back link, and the keys and mouse button
 * that go back. Back returns to the page it was opened from, or to the start when it was the first.
 */
export function LegalRoute({ path }: { path: string }) {
  const navigate = useNavigate();
  const first = useLocation().key === "default";
  const back = useCallback(() => {
    if (first) void navigate("/", { replace: true });
    else void navigate(-1);
  }, [first, navigate]);
  useEffect(() => {
    const onEvent = (event: KeyboardEvent | MouseEvent) => {
      if (event.defaultPrevented || !isBackGesture(event)) return;
      event.preventDefault();
      back();
    };
    window.addEventListener("keydown", onEvent);
    window.addEventListener("mouseup", onEvent);
    return () => {
      window.removeEventListener("keydown", onEvent);
      window.removeEventListener("mouseup", onEvent);
    };
  }, [back]);
  return (
    <main className="page">
      <button
        type="button"
        className="button--link legal__back"
        onClick={back}
      >
        <IconLabel icon={ArrowLeft} label="Back" />
      </button>
      <LegalPage path={path} />
    </main>
  );
}
