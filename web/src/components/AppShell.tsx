// The frame of every full page of the main window: sidebar navigation, top bar with the date and
// the account menu, the account error banner, the notice of a meeting that lost its last part, the
// page, the update toast and the start dialogs.

import {
  Bot, CalendarDays, Gauge, GraduationCap, LayoutDashboard, Library, Lightbulb, NotebookPen, ScrollText, Settings, Sparkles,
  type LucideIcon,
} from "lucide-react";
import { Suspense, useCallback, useEffect, useRef, useState } from "react";
import { Link, NavLink, Outlet, useLocation, useNavigate } from "react-router";
import { leaveThen, leavingIsGuarded } from "../lib/leaveGuard";
import { useAuth } from "../lib/auth";
import { useBillingAccount } from "../lib/billingAccount";
import { StartSessionContext, type StartRequest } from "../lib/startSession";
import { writeSignedInHere } from "../lib/storage";
import { useDesktopEvent } from "../lib/useDesktopEvent";
import { UpdateProvider, useUpdates } from "../lib/useUpdates";
import { isRecord } from "../lib/validators";
import { MeetingLostNotice } from "./MeetingLostNotice";
import { AgentDialog, StartTeleVyrDialog } from "./StartDialogs";
import { UpdateToast } from "./UpdateViews";

export interface NavEntry {
  group: string;
  label: string;
  route: string;
  signedOut: boolean;
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { group: "Workspace", label: "Meetings", route: "/meetings", signedOut: false },
  { group: "TeleVyr", label: "Manual notes", route: "/notes", signedOut: true },
  { group: "TeleVyr", label: "Scripts", route: "/scripts", signedOut: true },
  { group: "Customize", label: "Agents", route: "/agents", signedOut: false },
  { group: "Customize", label: "Knowledge base", route: "/knowledge-base", signedOut: false },
  { group: "Account", label: "Plan and usage", route: "/plan", signedOut: false },
  { group: "Account", label: "Tutorials", route: "/tutorials", signedOut: true },
  { group: "Account", label: "Patch notes", route: "/patch-notes", signedOut: true },
  { group: "Account", label: "Request a feature", route: "/feedback", signedOut: false },
  { group: "Account", label: "Settings", route: "/settings", signedOut: true },
];

/** The icon beside each navigation entry. */
const NAV_ICONS: Readonly<Record<string, LucideIcon>> = {
  "/dashboard": LayoutDashboard,
  "/meetings": CalendarDays,
  "/notes": NotebookPen,
  "/scripts": ScrollText,
  "/agents": Bot,
  "/knowledge-base": Library,
  "/plan": Gauge,
  "/tutorials": GraduationCap,
  "/patch-notes": Sparkles,
  "/feedback": Lightbulb,
  "/settings": Settings,
};

/**
 * The content starts afresh on each page, except across the agent tutorial's pages: its tour and
 * sample agents live in the page around them.
 */
export function contentKey(pathname: string): string {
  return pathname.startsWith("/tutorials/agents/") ? "/tutorials/agents" : pathname;
}

/** The visible navigation, grouped by consecutive group name. */
export function navigationGroups(signedIn: boolean): { group: string; entries: NavEntry[] }[] {
  const visible = NAV_ENTRIES.filter((e) => signedIn || e.signedOut);
  if (signedIn) visible.unshift({ group: visible[0]?.group ?? "Workspace", label: "Dashboard", route: "/dashboard", signedOut: false });
  const groups: { group: string; entries: NavEntry[] }[] = [];
  for (const entry of visible) {
    const last = groups[groups.length - 1];
    if (last && last.group === entry.group) last.entries.push(entry);
    else groups.push({ group: entry.group, entries: [entry] });
  }
  return groups;
}

function today(): string {
  return new Date().toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric", year: "numeric" });
}

function AccountArea() {
  const { session, offline, retry, signOut, signingOut } = useAuth();
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    const onPointer = (e: PointerEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [open]);
  if (session === null) {
    if (offline) {
      return (
        <div className="account">
          <span role="status">Offline</span>
          <button type="button" onClick={() => void retry()}>Try again</button>
        </div>
      );
    }
    return <Link to="/welcome" className="account">Sign in</Link>;
  }
  const { name, email } = session.user;
  return (
    <div className="account" ref={area}>
      <button type="button" aria-expanded={open} aria-haspopup="menu" onClick={() => setOpen((o) => !o)}>
        <span className="account__avatar" aria-hidden="true">{(name.trim()[0] ?? "?").toUpperCase()}</span>
        <span className="account__name">{name}</span>
        <span className="account__email">{email}</span>
      </button>
      {open && (
        <div role="menu" className="account__menu">
          <Link role="menuitem" to="/plan" onClick={() => setOpen(false)}>Plan and usage</Link>
          <button role="menuitem" type="button" disabled={signingOut} onClick={() => void signOut()}>
            {signingOut ? "Signing out…" : "Sign out"}
          </button>
        </div>
      )}
    </div>
  );
}

function ShellFrame() {
  const { session, actionError } = useAuth();
  const billing = useBillingAccount();
  const { installing } = useUpdates();
  const navigate = useNavigate();
  const location = useLocation();
  const [date, setDate] = useState(today);
  const [request, setRequest] = useState<StartRequest | null>(null);

  useEffect(() => {
    const timer = window.setInterval(() => setDate(today()), 60_000);
    return () => window.clearInterval(timer);
  }, []);

  useEffect(() => {
    if (installing) setRequest(null);
  }, [installing]);

  // The welcome page greets a user who has signed in on this computer as one who is back.
  useEffect(() => {
    if (session !== null) writeSignedInHere();
  }, [session]);

  // A page that comes in where focus had nowhere to stay (the session that ended, the page whose
  // button led here) takes it, so that it does not fall to the document's body.
  const content = useRef<HTMLDivElement>(null);
  const shown = contentKey(location.pathname);
  useEffect(() => {
    const at = document.activeElement;
    if (at === null || at === document.body) content.current?.focus({ preventScroll: true });
  }, [shown]);

  const installingRef = useRef(installing);
  installingRef.current = installing;
  const start = useCallback((script?: string) => {
    if (installingRef.current) return;
    setRequest({ script: typeof script === "string" ? script : null });
  }, []);

  const sessionRef = useRef(session);
  sessionRef.current = session;
  useDesktopEvent<unknown>("vyr:open", (payload) => {
    if (!isRecord(payload) || payload.target !== "plan" || sessionRef.current === null) return;
    void billing.refresh({ quiet: true });
    navigate("/plan");
  });

  const close = useCallback(() => setRequest(null), []);
  const signedIn = session !== null;
  return (
    <StartSessionContext.Provider value={start}>
      <div className="app-shell">
        <aside className="sidebar">
          <a href="#main-content" className="skip-link" onClick={(e) => {
            e.preventDefault();
            document.getElementById("main-content")?.focus();
          }}>
            Olvarn, AI meeting copilot. Skip to content
          </a>
          <div className="sidebar__brand" aria-hidden="true">
            <img src="/brand/app-icon.png" alt="" width={32} height={32} />
            <span>Olvarn</span>
          </div>
          <nav aria-label="Main">
            {navigationGroups(signedIn).map(({ group, entries }) => (
              <section key={group} className="nav-group">
                <h2 className="nav-group__title">{group}</h2>
                <ul>
                  {entries.map((e) => {
                    const Icon = NAV_ICONS[e.route];
                    return (
                    <li key={e.route}>
                      <NavLink
                        to={e.route}
                        data-tour={`nav-${e.route.slice(1)}`}
                        className={({ isActive }) => (isActive ? "active" : undefined)}
                        onClick={(event) => {
                          if (!leavingIsGuarded()) return;
                          event.preventDefault();
                          leaveThen(() => navigate(e.route));
                        }}
                      >
                        {Icon && <Icon className="icon" size={16} strokeWidth={2} aria-hidden="true" focusable="false" />}
                        {e.label}
                      </NavLink>
                    </li>
                    );
                  })}
                </ul>
              </section>
            ))}
          </nav>
          <p className="sidebar__promo">Answers for the questions in your call, in an overlay on top of it.</p>
        </aside>
        <div className="app-shell__main">
          <header className="topbar">
            <span className="topbar__date">{date}</span>
            <AccountArea />
          </header>
          {actionError !== null && <div role="alert" className="banner banner--error">{actionError}</div>}
          <MeetingLostNotice />
          <div id="main-content" ref={content} tabIndex={-1} className="content" key={shown}>
            <Suspense fallback={null}>
              <Outlet />
            </Suspense>
          </div>
        </div>
        <UpdateToast />
        {request !== null &&
          (session !== null ? (
            <AgentDialog userId={session.user.id} script={request.script} onClose={close} />
          ) : (
            <StartTeleVyrDialog script={request.script} onClose={close} />
          ))}
      </div>
    </StartSessionContext.Provider>
  );
}

export function AppShell() {
  return (
    <UpdateProvider>
      <ShellFrame />
    </UpdateProvider>
  );
}
