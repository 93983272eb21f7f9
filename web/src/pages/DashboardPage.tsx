import { Bot, Library, Moon, ScrollText, Sun, type LucideIcon } from "lucide-react";
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { Mascot } from "../components/Mascot";
import { UpdateCard } from "../components/UpdateViews";
import { UsageCard } from "../components/UsageViews";
import { countKnowledgeBases, listAgents } from "../lib/agents";
import { useAuth } from "../lib/auth";
import { invoke, isDesktop } from "../lib/bridge";
import { useStartSession } from "../lib/startSession";
import { useUpdates } from "../lib/useUpdates";
import { isRecord } from "../lib/validators";
import { readToursDone, shouldRunDashboardTour } from "../tutorials/tourRules";

// The tour library is loaded only for the accounts that see the tour.
const DashboardTour = lazy(() => import("../tutorials/DashboardTour").then((m) => ({ default: m.DashboardTour })));

export const INSTALLING_TITLE = "Olvarn is installing an update and will reopen in a moment.";

/** The greeting and whether the night icon shows, by the local hour. */
export function greeting(hour: number): { text: string; night: boolean } {
  const text = hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening";
  return { text, night: hour >= 18 || hour < 5 };
}

type Count = { state: "loading" } | { state: "failed" } | { state: "ready"; n: number };

function useCount(load: () => Promise<number>): Count {
  const [count, setCount] = useState<Count>({ state: "loading" });
  useEffect(() => {
    let live = true;
    load().then(
      (n) => live && setCount({ state: "ready", n }),
      () => live && setCount({ state: "failed" }),
    );
    return () => {
      live = false;
    };
    // Loaded once when the page mounts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return count;
}

function CountCard(props: { to: string; tour: string; icon: LucideIcon; count: Count; one: string; many: string; failed: string; note: string }) {
  const { count, icon: Icon } = props;
  const value = count.state === "loading" ? "…" : count.state === "failed" ? "—" : String(count.n);
  const label = count.state === "ready" && count.n === 1 ? props.one : props.many;
  return (
    <Link to={props.to} className="card count-card" data-tour={props.tour}>
      <span className="card__icon" aria-hidden="true">
        <Icon className="icon" size={18} strokeWidth={2} aria-hidden="true" focusable="false" />
      </span>
      <span className="count-card__value">{value}</span>
      <span className="count-card__label">{label}</span>
      <span className="count-card__note">{count.state === "failed" ? props.failed : props.note}</span>
    </Link>
  );
}

function libraryCount(kind: "scripts" | "notes"): Promise<number> {
  return invoke("library_list", { kind }).then((listing) => {
    if (!isRecord(listing) || !Array.isArray(listing.entries)) throw new Error("unreadable listing");
    return listing.entries.filter((e) => isRecord(e) && e.kind === "file").length;
  });
}

function LibraryLink({ to, kind, one, many, web }: { to: string; kind: "scripts" | "notes"; one: string; many: string; web: string }) {
  const [text, setText] = useState<string>(isDesktop() ? "Looking…" : web);
  useEffect(() => {
    if (!isDesktop()) return;
    libraryCount(kind).then(
      (n) => setText(n === 1 ? one : `${n} ${many}`),
      () => setText("Couldn't read the folder"),
    );
  }, [kind, one, many]);
  return <Link to={to}>{text}</Link>;
}

export function DashboardPage() {
  const { session } = useAuth();
  const start = useStartSession();
  const { installing } = useUpdates();
  const agents = useCount(() => listAgents().then((a) => a.length));
  const kbs = useCount(countKnowledgeBases);
  const [tour] = useState(() => (session ? shouldRunDashboardTour(readToursDone(session.user.id), session.user.createdAt) : false));
  const user = session?.user;
  const first = user?.firstName?.trim() || user?.name.trim().split(/\s+/)[0] || "";
  const hello = greeting(new Date().getHours());
  let startTitle: string | undefined;
  if (installing) startTitle = INSTALLING_TITLE;
  const card = (children: ReactNode, className: string, tourTarget?: string) => (
    <section className={`card ${className}`} data-tour={tourTarget}>
      {children}
    </section>
  );
  return (
    <main className="page dashboard" data-tour-pending={tour ? "dashboard" : undefined}>
      <header className="dashboard__greeting">
        <span aria-hidden="true" className="dashboard__icon" data-night={hello.night}>
          {hello.night ? <Moon className="icon" size={24} aria-hidden="true" focusable="false" /> : <Sun className="icon" size={24} aria-hidden="true" focusable="false" />}
        </span>
        <h1>{`${hello.text}, ${first}`}</h1>
        <p>Start a session when your next meeting begins. Olvarn keeps the right vyr in view.</p>
      </header>
      {card(
        <>
          <Mascot pose="withyou" className="session-card__mascot" />
          <p className="session-card__lead">Your AI meeting assistant is ready.</p>
          <button type="button" className="button--primary button--large" data-tour="start-session" disabled={installing} title={startTitle} onClick={() => start()}>Start session</button>
        </>,
        "session-card",
      )}
      <CountCard to="/agents" tour="agents" icon={Bot} count={agents} one="Agent" many="Agents" failed="Couldn't load your agents. Open Agents to retry." note="Your own prompts for each kind of call." />
      <CountCard to="/knowledge-base" tour="knowledge" icon={Library} count={kbs} one="Knowledge base" many="Knowledge bases" failed="Couldn't load your knowledge bases. Open Knowledge base to retry." note="Your files and notes for agents to answer from." />
      {card(
        <>
          <h2 className="card__title">
            <ScrollText className="icon" size={18} aria-hidden="true" focusable="false" />
            TeleVyr
          </h2>
          <p>Your script and your notes, in an overlay on top of your call.</p>
          <p className="televyr-card__links">
            <LibraryLink to="/scripts" kind="scripts" one="1 script" many="scripts" web="What you plan to say" />
            <LibraryLink to="/notes" kind="notes" one="1 note" many="notes" web="Anything from your calls" />
          </p>
          {!isDesktop() && <p className="field__help">Scripts and notes are files on your computer, so they open in the Olvarn desktop app.</p>}
          <button type="button" disabled={installing} title={startTitle} onClick={() => start()}>Start with a script</button>
        </>,
        "televyr-card",
        "televyr",
      )}
      <div data-tour="usage">
        <UsageCard />
      </div>
      <UpdateCard />
      {tour && session && (
        <Suspense fallback={null}>
          <DashboardTour userId={session.user.id} installing={installing} />
        </Suspense>
      )}
    </main>
  );
}
