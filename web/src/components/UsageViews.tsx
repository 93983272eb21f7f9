// Usage meters and the dashboard's usage card.

import { Gauge } from "lucide-react";
import { Link } from "react-router";
import { answersMeter, planLine, transcriptionMeter, type UsageMeter } from "../lib/billing";
import { useBillingAccount } from "../lib/billingAccount";

export function Meter({ meter }: { meter: UsageMeter }) {
  return (
    <div className={`meter meter--${meter.tone}`}>
      <span className="meter__label">{meter.label}</span>
      {meter.max > 0 ? (
        <meter min={0} max={meter.max} value={meter.now} aria-label={meter.label} aria-valuetext={meter.valueText} />
      ) : null}
      <span className="meter__value">{meter.valueText}</span>
      {meter.notes.map((n) => <span key={n} className="meter__note">{n}</span>)}
    </div>
  );
}

export function UsageCard() {
  const { state, me, refresh } = useBillingAccount();
  return (
    <section className="card usage-card">
      <h2 className="card__title">
        <Gauge className="icon" size={18} aria-hidden="true" focusable="false" />
        Usage
      </h2>
      {state === "loading" && <p>Loading your plan…</p>}
      {(state === "unavailable" || state === "signed-out") && (
        <p>
          Your plan and usage aren't available right now. Check your connection and try again.{" "}
          <button type="button" className="button--link" onClick={() => void refresh()}>Try again</button>
        </p>
      )}
      {state === "ready" && me && (
        <>
          <p className="usage-card__plan">{planLine(me)}</p>
          <Meter meter={transcriptionMeter(me)} />
          <Meter meter={answersMeter(me)} />
          <Link to="/plan">Plan and usage</Link>
        </>
      )}
    </section>
  );
}
