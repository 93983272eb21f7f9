import { useEffect } from "react";
import { Link, useSearchParams } from "react-router";
import { isDesktop } from "../lib/bridge";
import { SUPPORT_ADDRESS } from "../lib/contact";

const APP_SCHEME = "com.vyr.app";

type Kind = "plan" | "pack" | "other";

const TEXTS: Record<Kind, { title: string; lead: string; steps: string[] }> = {
  plan: {
    title: "Your new plan is ready",
    lead: "Payment received. Go back to Olvarn: your plan updates in a moment.",
    steps: [
      "Open Olvarn. Plan and usage shows your new plan within a minute.",
      "Start a session: its hours, answers and features are ready.",
      "Change or cancel it any time from Manage billing.",
    ],
  },
  pack: {
    title: "Your hours are on their way",
    lead: "Payment received. Go back to Olvarn: your hours are added in a moment.",
    steps: [
      "Open Olvarn. Plan and usage shows the new hours within a minute.",
      "They're used after your plan's own hours, and they never expire.",
      "Buy more any time from Plan and usage.",
    ],
  },
  other: {
    title: "Thank you",
    lead: "Payment received. Go back to Olvarn: your purchase shows there in a moment.",
    steps: ["Open Olvarn. Plan and usage shows your purchase within a minute."],
  },
};

/** The page's reading of its address: the purchase kind and the checkout reference, if any. */
export function readPurchaseQuery(params: URLSearchParams): { kind: Kind; checkout: string | null } {
  const k = params.get("kind");
  const checkout = params.get("checkout");
  return {
    kind: k === "plan" || k === "pack" ? k : "other",
    checkout: checkout !== null && /^[A-Za-z0-9_.:-]{1,200}$/.test(checkout) ? checkout : null,
  };
}

export default function PurchaseCompletePage() {
  const [params] = useSearchParams();
  const { kind, checkout } = readPurchaseQuery(params);
  const text = TEXTS[kind];
  useEffect(() => {
    const before = document.title;
    document.title = "Purchase complete · Olvarn";
    return () => {
      document.title = before;
    };
  }, []);
  return (
    <main className="page purchase-complete">
      <p className="badge">Payment confirmed</p>
      <h1>{text.title}</h1>
      <p>{text.lead}</p>
      <h2>What happens next</h2>
      <ol>
        {text.steps.map((s) => <li key={s}>{s}</li>)}
      </ol>
      {!isDesktop() && (
        <p>
          <a href={`${APP_SCHEME}://${kind === "other" ? "open" : "open/plan"}`}>Open Olvarn</a>{" "}
          <Link to="/plan">See plan and usage</Link>
        </p>
      )}
      <footer>
        {checkout !== null && <p>{`Reference ${checkout.slice(-8).toUpperCase()}`}</p>}
        <p>
          Questions? <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>
        </p>
      </footer>
    </main>
  );
}
