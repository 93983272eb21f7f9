// The frame of every public website page: skip link, header, the page, a closing call to action
// and the footer; the page's head tags, scrolling on navigation, reveal-on-scroll, page views and
// the cookie settings.

import { useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import { Link, useLocation, useNavigationType } from "react-router";
import { readAnalyticsConsent } from "../../lib/storage";
import { siteEntry, useSiteMeta } from "../../lib/seo";
import { analyticsEnabled, CONSENT_EVENT, COOKIE_SETTINGS_EVENT, decideConsent, recordPageView } from "./analytics";
import "./site.css";

const HEADER_LINKS: readonly [string, string][] = [
  ["/ai-note-taker", "Notes"],
  ["/private-overlay", "Screen sharing"],
  ["/teleprompter", "TeleVyr"],
  ["/compare", "Compare"],
  ["/docs", "Docs"],
];

const FOOTER_LINKS: readonly [string, string][] = [
  ["/download", "Download"],
  ["/ai-note-taker", "AI note taker"],
  ["/ai-meeting-assistant", "Meeting assistant"],
  ["/ai-interview-copilot", "Interview copilot"],
  ["/ai-sales-copilot", "Sales copilot"],
  ["/technical-meeting-copilot", "Technical meetings"],
  ["/features/knowledge-base", "Knowledge base"],
  ["/private-overlay", "Screen sharing"],
  ["/teleprompter", "TeleVyr"],
  ["/visibility-benchmark", "Visibility benchmark"],
  ["/compare", "Compare"],
  ["/docs", "Docs"],
  ["/support", "Support"],
  ["/creators", "Creators"],
  ["/terms", "Terms"],
  ["/privacy", "Privacy"],
  ["/refund-policy", "Refunds"],
];

/** Scrolls to the address's fragment, else to the top, on every navigation but back and forward. */
function useNavigationScroll(): void {
  const { pathname, hash } = useLocation();
  const type = useNavigationType();
  useLayoutEffect(() => {
    if (type === "POP") return;
    const target = hash.length > 1 ? document.getElementById(decodeURIComponent(hash.slice(1))) : null;
    if (target) target.scrollIntoView({ behavior: "instant", block: "start" });
    else window.scrollTo({ top: 0, left: 0, behavior: "instant" });
  }, [pathname, hash, type]);
}

/** Elements with class `l-reveal` get `is-visible` once 8 % of them has scrolled into view. */
function useReveal(pathname: string): void {
  useEffect(() => {
    const elements = [...document.querySelectorAll(".l-reveal:not(.is-visible)")];
    if (elements.length === 0) return;
    if (typeof IntersectionObserver === "undefined") {
      for (const e of elements) e.classList.add("is-visible");
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          entry.target.classList.add("is-visible");
          observer.unobserve(entry.target);
        }
      },
      { threshold: 0.08 },
    );
    for (const e of elements) observer.observe(e);
    return () => observer.disconnect();
  }, [pathname]);
}

function CookieSettings({ titled }: { titled: boolean }) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!analyticsEnabled()) return;
    if (titled && readAnalyticsConsent() === null) setOpen(true);
    const reopen = () => setOpen(true);
    window.addEventListener(COOKIE_SETTINGS_EVENT, reopen);
    return () => window.removeEventListener(COOKIE_SETTINGS_EVENT, reopen);
  }, [titled]);
  if (!open) return null;
  const choose = (consent: "granted" | "denied") => {
    decideConsent(consent);
    setOpen(false);
  };
  return (
    <section className="cookie-settings" role="dialog" aria-modal="false" aria-labelledby="cookie-settings-title">
      <h2 id="cookie-settings-title">Cookie settings</h2>
      <button type="button" className="cookie-settings__close" aria-label="Close" onClick={() => choose("denied")}>
        ×
      </button>
      <p>
        With your consent we count page visits to learn which pages help. Read more in our <Link to="/privacy">privacy policy</Link>.
      </p>
      <button type="button" onClick={() => choose("denied")}>
        Reject
      </button>
      <button type="button" onClick={() => choose("granted")}>
        Accept
      </button>
    </section>
  );
}

export function SiteLayout({ path, children }: { path: string; children: ReactNode }) {
  const { pathname } = useLocation();
  useSiteMeta(path);
  useNavigationScroll();
  useReveal(pathname);
  const entry = siteEntry(path);
  useEffect(() => {
    if (!entry) return;
    const title = entry.title;
    recordPageView(title);
    const onConsent = () => recordPageView(title);
    window.addEventListener(CONSENT_EVENT, onConsent);
    return () => window.removeEventListener(CONSENT_EVENT, onConsent);
  }, [entry]);
  return (
    <div className="site">
      <a className="skip-link" href="#content">
        Skip to content
      </a>
      <header className="site-header">
        <Link to="/" className="site-header__brand">
          <img src="/brand/app-icon.png" alt="" width={28} height={28} />
          Olvarn
        </Link>
        <nav aria-label="Site">
          {HEADER_LINKS.map(([to, label]) => (
            <Link key={to} to={to}>
              {label}
            </Link>
          ))}
        </nav>
        <Link to="/welcome">Sign in</Link>
        <Link to="/download" className="button button--primary">
          Download
        </Link>
      </header>
      <main id="content" className="site-main" tabIndex={-1}>
        {children}
      </main>
      <aside className="site-cta l-reveal" aria-labelledby="site-cta-title">
        <h2 id="site-cta-title">Your next call, with answers ready</h2>
        <p>Download Olvarn and start a session in a few minutes.</p>
        <Link to="/download" className="button button--primary">
          Download Olvarn
        </Link>
      </aside>
      <footer className="site-footer">
        <nav aria-label="All pages">
          {FOOTER_LINKS.map(([to, label]) => (
            <Link key={to} to={to}>
              {label}
            </Link>
          ))}
        </nav>
        <button type="button" className="link-button" onClick={() => window.dispatchEvent(new Event(COOKIE_SETTINGS_EVENT))}>
          Cookie settings
        </button>
        <p>© 2026 Olvarn</p>
      </footer>
      <CookieSettings titled={entry !== null} />
    </div>
  );
}
