import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Meter } from "../components/UsageViews";
import { errorMessage } from "../lib/api";
import {
  answersMeter, formatMinutes, formatMoney, formatPerHour, openBillingPortal, parseCap, planLine, setExtraUsage,
  startCheckout, transcriptionMeter, type BillingAccount, type CatalogPlan, type PlanCatalog,
} from "../lib/billing";
import { useBillingAccount } from "../lib/billingAccount";
import { isDesktop } from "../lib/bridge";
import { clearCheckoutIntent, readCheckoutIntent, type PurchaseRequest } from "../lib/storage";

export interface ExpectedChange {
  kind: "payment" | "billing";
  from: string | null;
}

/** The page's status line from the expectation, the provider's wait and the account. */
export function pageStatus(expected: ExpectedChange | null, expecting: boolean, account: BillingAccount | null, refreshResult: string | null): { text: string | null; checkAgain: boolean } {
  if (expected) {
    if (expecting) {
      return { text: expected.kind === "payment" ? "Waiting for your payment to be confirmed…" : "Manage billing opened in your browser. Changes show here once they're saved.", checkAgain: false };
    }
    if (account && account.revision !== expected.from) {
      return { text: expected.kind === "payment" ? "Payment confirmed. Your plan and usage are up to date." : "Your plan and usage are up to date.", checkAgain: false };
    }
    if (expected.kind === "payment") return { text: "Olvarn hasn't seen your payment yet. If you finished paying, check again in a minute.", checkAgain: true };
  }
  return { text: refreshResult, checkAgain: false };
}

/** What a stored intent buys, in words, or null when it is nothing purchasable now. */
export function describeIntent(intent: PurchaseRequest, catalog: PlanCatalog, currentPlanId: string | null): string | null {
  if (intent.kind === "pack") {
    const pack = catalog.packs.find((p) => p.id === intent.packId);
    return pack ? `${formatMinutes(pack.minutes, true)} of transcription` : null;
  }
  const plan = catalog.plans.find((p) => p.id === intent.planId);
  if (!plan || !plan.checkout || !plan.prices || plan.id === currentPlanId) return null;
  return `the ${plan.name} plan, billed ${intent.interval === "month" ? "monthly" : "yearly"}`;
}

function allowances(plan: CatalogPlan): string[] {
  const lines: string[] = [];
  const t = plan.transcription;
  if (t.minutes === null) lines.push("No transcription included");
  else lines.push(`${formatMinutes(t.minutes, true)} of transcription${t.reset === "monthly" ? " a month" : t.reset === "once" ? ", once" : ""}`);
  const a = plan.answers;
  lines.push(a.count === null ? "Unlimited AI answers, fair use" : `${a.count} AI answers${a.reset === "once" ? ", once" : a.reset === "monthly" ? " a month" : ""}`);
  if (plan.extraCentsPerHour !== null) lines.push(`Extra hours at ${formatPerHour(plan.extraCentsPerHour)}`);
  return lines;
}

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function ExtraUsageCard({ account, busy, setBusy, onDone }: { account: BillingAccount; busy: boolean; setBusy: (b: boolean) => void; onDone: () => void }) {
  const extra = account.transcription.extra;
  const [override, setOverride] = useState<{ revision: string; enabled: boolean; capCents: number | null } | null>(null);
  const [typed, setTyped] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [status, setStatus] = useState("");
  if (!extra) return null;
  const held = override && override.revision === account.revision ? override : null;
  const enabled = held ? held.enabled : extra.enabled;
  const savedCap = held ? held.capCents : extra.capCents;
  const savedText = savedCap === null ? "" : savedCap % 100 === 0 ? String(savedCap / 100) : (savedCap / 100).toFixed(2);
  const field = typed ?? savedText;
  const money = (c: number) => formatMoney(c, "USD", true);

  const send = async (change: { enabled: boolean; capCents?: number }, done: (r: { enabled: boolean; capCents: number | null }) => string) => {
    setBusy(true);
    try {
      const result = await setExtraUsage(change);
      setOverride({ revision: account.revision, ...result });
      setTyped(null);
      setProblem(null);
      setStatus(done(result));
      onDone();
    } catch (error) {
      setStatus(errorMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (on: boolean) => {
    if (!on) {
      void send({ enabled: false }, () => "Extra usage is off.");
      return;
    }
    let cap: number | null = savedCap;
    if (typed !== null && typed.trim() !== "") {
      const read = parseCap(typed);
      if ("problem" in read) {
        setProblem(read.problem);
        return;
      }
      cap = read.cents;
    }
    if (cap === null) {
      setProblem("Enter a monthly spending cap.");
      setStatus("Set a monthly spending cap to turn on extra usage.");
      return;
    }
    void send({ enabled: true, capCents: cap }, (r) => (r.capCents !== null ? `Extra usage is on, up to ${money(r.capCents)} a month.` : "Extra usage is on."));
  };

  const saveCap = (event: FormEvent) => {
    event.preventDefault();
    const read = parseCap(field);
    if ("problem" in read) {
      setProblem(read.problem);
      return;
    }
    void send({ enabled, capCents: read.cents }, (r) => (r.capCents !== null ? `Monthly spending cap saved: ${money(r.capCents)}.` : "Monthly spending cap saved."));
  };

  const edited = typed !== null && typed.trim() !== savedText;
  return (
    <section className="card extra-usage" aria-labelledby="extra-title">
      <h2 id="extra-title">Extra usage</h2>
      <label className="switch">
        <input type="checkbox" role="switch" checked={enabled} disabled={busy} onChange={(e) => toggle(e.target.checked)} />
        Extra usage
      </label>
      <p>{`${formatPerHour(extra.centsPerHour)} after your plan's hours and pack hours, up to your monthly cap.`}</p>
      <p>{`Used this month: ${money(extra.spentCents)}${savedCap !== null ? ` of ${money(savedCap)}` : ""}.`}</p>
      <form onSubmit={saveCap} className="cap-form">
        <label>
          Monthly spending cap
          <span className="money-field">
            <span aria-hidden="true" className="money-field__sign">$</span>
            <input name="cap" inputMode="decimal" placeholder="20" value={field} disabled={busy} onChange={(e) => setTyped(e.target.value)} />
          </span>
        </label>
        <button type="submit" disabled={busy || !edited}>Save cap</button>
        {problem && <p className="field__problem">{problem}</p>}
      </form>
      <p role="status" className="status-line">{status}</p>
    </section>
  );
}

export default function PlanPage() {
  const { state, me, catalog, expecting, refresh, expectChange } = useBillingAccount();
  const navigate = useNavigate();
  const [expected, setExpected] = useState<ExpectedChange | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshResult, setRefreshResult] = useState<string | null>(null);
  const [intent, setIntent] = useState<PurchaseRequest | null>(() => readCheckoutIntent());
  const [interval, setBillingInterval] = useState<"month" | "year">(() => {
    const stored = readCheckoutIntent();
    return stored?.kind === "plan" ? stored.interval : "month";
  });
  const [purchasing, setPurchasing] = useState<string | null>(null);
  const [lines, setLines] = useState<Record<string, string>>({});
  const [extraBusy, setExtraBusy] = useState(false);
  const plansHeading = useRef<HTMLHeadingElement>(null);
  const intervalChosen = useRef(intent?.kind === "plan");

  useEffect(() => {
    if (!intervalChosen.current && me?.plan.interval) setBillingInterval(me.plan.interval);
  }, [me?.plan.interval]);

  const description = intent ? describeIntent(intent, catalog, me?.plan.id ?? null) : null;
  useEffect(() => {
    if (intent && state === "ready" && description === null) {
      clearCheckoutIntent();
      setIntent(null);
    }
  }, [intent, state, description]);

  const setLine = (area: string, text: string) => setLines((l) => ({ ...l, [area]: text }));
  const expect = (kind: ExpectedChange["kind"]) => {
    if (!isDesktop()) return;
    setRefreshResult(null);
    setExpected({ kind, from: me?.revision ?? null });
    expectChange();
  };

  const buy = async (area: string, key: string, request: PurchaseRequest) => {
    if (purchasing !== null) return;
    setPurchasing(key);
    try {
      const outcome = await startCheckout(request, () => navigate("/welcome"));
      if (outcome === "opened") {
        clearCheckoutIntent();
        setIntent(null);
        expect("payment");
      }
    } catch (error) {
      setLine(area, error instanceof Error ? errorMessage(error) : "Something went wrong. Try again.");
    } finally {
      setPurchasing(null);
    }
  };

  const portal = async () => {
    if (purchasing !== null) return;
    setPurchasing("portal");
    try {
      await openBillingPortal();
      expect("billing");
    } catch (error) {
      setLine("plan", error instanceof Error ? errorMessage(error) : "Something went wrong. Try again.");
    } finally {
      setPurchasing(null);
    }
  };

  const toPlans = () => {
    plansHeading.current?.scrollIntoView?.({ behavior: prefersReducedMotion() ? "auto" : "smooth" });
    plansHeading.current?.focus();
  };

  const doRefresh = async () => {
    setRefreshing(true);
    setRefreshResult("Refreshing…");
    const account = await refresh({ quiet: true });
    setRefreshResult(account ? "Your plan and usage are up to date." : "Olvarn couldn't refresh your plan and usage. Check your connection and try again.");
    setRefreshing(false);
  };

  const status = pageStatus(expected, expecting, me, refreshResult);
  const currency = catalog.currency;
  const currentPlan = me ? catalog.plans.find((p) => p.id === me.plan.id) : undefined;

  return (
    <main className="page plan">
      <header className="page__header">
        <h1>Plan and usage</h1>
        <p>Your plan, what you've used, and what you can add.</p>
        {state !== "signed-out" && (
          <button type="button" disabled={refreshing || state === "loading"} onClick={() => void doRefresh()}>Refresh</button>
        )}
        <p role="status" className="status-line">
          {status.text ?? ""}
          {status.checkAgain && <button type="button" onClick={() => void refresh({ quiet: true })}>Check again</button>}
        </p>
      </header>
      {intent && description && (
        <section className="card intent">
          <p>{`You chose ${description} before signing in.`}</p>
          {intent.kind === "pack" ? (
            <button type="button" disabled={purchasing !== null || state !== "ready"} onClick={() => void buy("resume", "resume", intent)}>Continue to checkout</button>
          ) : (
            <button type="button" onClick={toPlans}>Go to Plans</button>
          )}
          <button type="button" onClick={() => {
            clearCheckoutIntent();
            setIntent(null);
          }}>Not now</button>
          <p role="status">{lines.resume ?? ""}</p>
        </section>
      )}
      {state === "loading" && <p>Loading your plan…</p>}
      {(state === "unavailable" || state === "signed-out") && (
        <section className="card">
          <h2>Your plan</h2>
          <p>Your plan and usage aren't available right now. Check your connection and try again.</p>
          <button type="button" onClick={() => void refresh()}>Try again</button>
        </section>
      )}
      {state === "ready" && me && (
        <>
          <section className="card plan-summary" aria-labelledby="plan-title">
            <h2 id="plan-title" className="plan-summary__title">Your plan</h2>
            <p className="plan__name">{me.plan.name}</p>
            {me.plan.source === "grant" ? (
              <p className="plan__price">Given to your account, with nothing to pay.</p>
            ) : me.plan.source === "subscription" && me.plan.interval && currentPlan?.prices ? (
              <p className="plan__price">{`${formatMoney(currentPlan.prices[me.plan.interval], currency)} ${me.plan.interval === "month" ? "/ month" : "/ year"}`}</p>
            ) : null}
            <p className="plan__line">{planLine(me)}</p>
            <div className="plan__actions">
              <button type="button" onClick={toPlans}>Change plan</button>
              {me.plan.manageable && (
                <button type="button" disabled={purchasing !== null} aria-busy={purchasing === "portal"} onClick={() => void portal()}>Manage billing</button>
              )}
            </div>
            {me.plan.status === "past-due" && <p role="alert">Payment failed. Update your card in Manage billing.</p>}
            <p role="status">{lines.plan ?? ""}</p>
          </section>
          <section className="card" aria-labelledby="usage-title">
            <h2 id="usage-title">Usage</h2>
            <Meter meter={transcriptionMeter(me)} />
            <Meter meter={answersMeter(me)} />
          </section>
          <ExtraUsageCard account={me} busy={extraBusy} setBusy={setExtraBusy} onDone={() => void refresh({ quiet: true })} />
          <section className="card" aria-labelledby="packs-title">
            <h2 id="packs-title">Hour packs</h2>
            <p>Never expire. Used after your plan's hours.</p>
            <p>Transcription only. AI answers are not included.</p>
            <ul className="packs">
              {catalog.packs.map((pack) => {
                const duration = formatMinutes(pack.minutes, true);
                const perHour = Math.round(pack.priceCents / (pack.minutes / 60));
                return (
                  <li key={pack.id} className="pack">
                    <span className="pack__name">
                      {duration}
                      {pack.badge === "best-value" && <span className="badge">Best value</span>}
                    </span>
                    <span className="pack__price">{formatMoney(pack.priceCents, currency)}</span>
                    <span className="pack__per-hour">{formatPerHour(perHour, currency)}</span>
                    <button type="button" disabled={purchasing !== null} aria-busy={purchasing === pack.id} onClick={() => void buy("packs", pack.id, { kind: "pack", packId: pack.id })}>
                      {`Buy ${duration}`}
                    </button>
                  </li>
                );
              })}
            </ul>
            <p role="status">{lines.packs ?? ""}</p>
          </section>
          <section className="card" aria-labelledby="plans-title">
            <h2 id="plans-title" ref={plansHeading} tabIndex={-1}>Plans</h2>
            <fieldset className="choice">
              <legend className="choice__label">Billing period</legend>
              <div className="segmented">
              {(["month", "year"] as const).map((i) => (
                <label key={i}>
                  <input type="radio" name="interval" checked={interval === i} onChange={() => {
                    intervalChosen.current = true;
                    setBillingInterval(i);
                  }} />
                  {i === "month" ? "Monthly" : "Yearly"}
                </label>
              ))}
              </div>
            </fieldset>
            <ul className="plans">
              {catalog.plans.map((plan) => {
                const current = plan.id === me.plan.id;
                const matchesIntent = intent?.kind === "plan" && intent.planId === plan.id && intent.interval === interval;
                const price = plan.prices ? plan.prices[interval] : 0;
                return (
                  <li key={plan.id} className={`card plan-card${current ? " plan-card--current" : ""}`}>
                    <div className="plan-card__head">
                      <h3>{plan.name}</h3>
                      {plan.badge && <span className="badge">{plan.badge === "most-popular" ? "Most popular" : "Most capable"}</span>}
                    </div>
                    <p className="plan-card__price">
                      {formatMoney(price, currency)} <span className="plan-card__unit">{interval === "month" ? "/ month" : "/ year"}</span>
                    </p>
                    {plan.prices === null && <p className="plan-card__note">No card needed</p>}
                    {plan.prices !== null && interval === "year" && <p className="plan-card__note">{`${formatMoney(Math.round(plan.prices.year / 12), currency, true)} a month, billed yearly`}</p>}
                    <ul>{allowances(plan).map((a) => <li key={a}>{a}</li>)}</ul>
                    {current ? (
                      <button type="button" disabled>Current plan</button>
                    ) : plan.checkout && plan.prices ? (
                      <button type="button" disabled={purchasing !== null} aria-busy={purchasing === plan.id} onClick={() => void buy("plans", plan.id, { kind: "plan", planId: plan.id, interval })}>
                        {matchesIntent ? "Continue to checkout" : `Choose ${plan.name}`}
                      </button>
                    ) : null}
                  </li>
                );
              })}
            </ul>
            <p role="status">{lines.plans ?? ""}</p>
          </section>
        </>
      )}
    </main>
  );
}
