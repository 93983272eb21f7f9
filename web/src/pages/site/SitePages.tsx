// The public website's pages, chosen by path. Each is wrapped in the site layout, which sets its
// head tags from the site map.

import { useEffect, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { DEFAULT_CATALOG, formatMinutes, formatMoney, loadCatalog, type PlanCatalog } from "../../lib/billing";
import { SUPPORT_ADDRESS } from "../../lib/contact";
import { COMPARED_PRODUCTS, siteEntry, USE_CASES, type ComparedProduct, type UseCase } from "../../lib/seo";
import { LegalPage } from "../legal/LegalPage";
import { DownloadButton } from "./DownloadButton";
import { Hero } from "./Hero";
import { ProductPicture } from "./ProductPicture";
import { SiteLayout } from "./SiteLayout";

function Questions({ items }: { items: readonly { q: string; a: string }[] }) {
  return (
    <section className="site-section l-reveal" id="questions">
      <h2>Questions and answers</h2>
      <dl className="faq">
        {items.map(({ q, a }) => (
          <div key={q}>
            <dt>{q}</dt>
            <dd>{a}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

function Section({ id, title, children }: { id?: string; title: string; children: ReactNode }) {
  return (
    <section className="site-section l-reveal" id={id}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function Plans() {
  const [catalog, setCatalog] = useState<PlanCatalog>(DEFAULT_CATALOG);
  useEffect(() => {
    let live = true;
    void loadCatalog(true).then((c) => live && setCatalog(c));
    return () => {
      live = false;
    };
  }, []);
  return (
    <Section id="pricing" title="Plans and prices">
      <div className="plans">
        {catalog.plans.map((plan) => (
          <article key={plan.id} className="plan">
            <h3>{plan.name}</h3>
            {plan.badge === "most-popular" && <span className="badge">Most popular</span>}
            {plan.badge === "most-capable" && <span className="badge">Most capable</span>}
            <p className="plan__price">{plan.prices ? `${formatMoney(plan.prices.month, catalog.currency)} a month` : "Free"}</p>
            <ul>
              <li>
                {plan.transcription.minutes === null
                  ? "Bring your own transcription time"
                  : `${formatMinutes(plan.transcription.minutes, true)} of transcription${plan.transcription.reset === "monthly" ? " each month" : ""}`}
              </li>
              <li>{plan.answers.count === null ? "Unlimited AI answers" : `${plan.answers.count} AI answers`}</li>
            </ul>
          </article>
        ))}
      </div>
    </Section>
  );
}

function Landing() {
  return (
    <>
      <Hero>
        <h1>Answers for your calls, in an overlay beside them</h1>
        <p>Olvarn transcribes the call, notices the questions and suggests what to say, in a window beside the call.</p>
        <DownloadButton where="hero" />
      </Hero>
      <Section id="demo" title="See it in a call">
        <p>Turn on system audio and your microphone. When someone asks a question, a card appears with a suggested answer; press Answer, or let Auto answer for you.</p>
      </Section>
      <Section id="features" title="What it does">
        <ul className="features">
          <li>Live transcript of both sides of the call.</li>
          <li>Suggested answers from your own agents and knowledge bases.</li>
          <li>Meeting notes written when the call ends.</li>
          <li>TeleVyr, a teleprompter that follows your voice.</li>
        </ul>
      </Section>
      <Plans />
      <Questions
        items={[
          { q: "Can the other people on the call see Olvarn?", a: "It isn't a participant. On Linux its window shows in a share of your whole screen, so share only the call's window or a browser tab." },
          { q: "Is my call recorded?", a: "Olvarn keeps a transcript only when you save the session to Meetings." },
        ]}
      />
    </>
  );
}

function Download() {
  return (
    <>
      <h1>Download Olvarn</h1>
      <DownloadButton where="download-page" />
      <ProductPicture />
      <Section id="install" title="Installing">
        <ol>
          <li>Open the file you downloaded and follow the installer.</li>
          <li>Start Olvarn and sign in, or continue without an account for TeleVyr.</li>
          <li>Allow microphone access when Olvarn asks for it.</li>
        </ol>
      </Section>
    </>
  );
}

function UseCasePage({ useCase }: { useCase: UseCase }) {
  return (
    <>
      <p className="eyebrow">{useCase.label}</p>
      <h1>{useCase.title}</h1>
      <ProductPicture />
      <Section title="The problem">
        <p>{useCase.problem}</p>
      </Section>
      <Section title="How Olvarn helps">
        <ul>
          {useCase.helps.map((h) => (
            <li key={h}>{h}</li>
          ))}
        </ul>
      </Section>
      <DownloadButton where={useCase.path.replace(/^\//, "").replace(/\//g, "-")} />
      <Questions items={useCase.questions} />
    </>
  );
}

function AlternativePage({ product }: { product: ComparedProduct }) {
  return (
    <>
      <h1>{`A ${product.name} alternative`}</h1>
      <ProductPicture />
      <p>{`${product.name} is ${product.what}. Olvarn hears the call itself and suggests answers while it is still going.`}</p>
      <Section title={`${product.name} at a glance`}>
        <ul>
          {product.facts.map((f) => (
            <li key={f}>{f}</li>
          ))}
        </ul>
        <p className="fine-print">{`Checked on ${product.checked}.`}</p>
      </Section>
      <Questions items={product.questions} />
    </>
  );
}

/** A page of text under its title, with the picture of the product after the title. */
function Simple({ title, children }: { title: string; children: ReactNode }) {
  return (
    <>
      <h1>{title}</h1>
      <ProductPicture />
      {children}
    </>
  );
}

function pageFor(path: string): ReactNode {
  const useCase = USE_CASES.find((u) => u.path === path);
  if (useCase) return <UseCasePage useCase={useCase} />;
  const product = COMPARED_PRODUCTS.find((p) => p.path === path);
  if (product) return <AlternativePage product={product} />;
  switch (path) {
    case "/":
      return <Landing />;
    case "/download":
      return <Download />;
    case "/ai-note-taker":
      return (
        <Simple title="Meeting notes, written for you">
          <p>When a saved session ends, Olvarn writes its notes from the transcript: the summary, who said what, and the next steps.</p>
          <p>Name the speakers once and Olvarn recognises their voices in later meetings.</p>
        </Simple>
      );
    case "/private-overlay":
      return (
        <Simple title="The overlay and screen sharing">
          <p>On Linux, Olvarn's overlay is a window like any other: a share or a recording of your whole screen shows it, answers included.</p>
          <p>Share only the call's window or a browser tab, and the overlay stays out of what the others see.</p>
          <Section title="What Olvarn does">
            <p>
              Olvarn's own screenshots leave the overlay out; other programs' captures of the screen show it. See the <Link to="/visibility-benchmark">visibility benchmark</Link> for the tools we tested.
            </p>
          </Section>
        </Simple>
      );
    case "/teleprompter":
      return (
        <Simple title="TeleVyr, a teleprompter in the overlay">
          <p>Your script scrolls at your speed, or follows your voice as you read it. Your notes sit beside it; share only the call's window to keep them to yourself.</p>
        </Simple>
      );
    case "/visibility-benchmark":
      return (
        <Simple title="Which tools show the overlay">
          <table className="benchmark">
            <thead>
              <tr>
                <th scope="col">Tool</th>
                <th scope="col">Screen share</th>
                <th scope="col">Recording</th>
              </tr>
            </thead>
            <tbody>
              <tr>
                <td>Video call apps, sharing the call's window</td>
                <td>Not shown</td>
                <td>Not shown</td>
              </tr>
              <tr>
                <td>Video call apps, full screen share</td>
                <td>Shown</td>
                <td>Shown</td>
              </tr>
              <tr>
                <td>Screen recording tools, whole screen</td>
                <td>Shown</td>
                <td>Shown</td>
              </tr>
            </tbody>
          </table>
        </Simple>
      );
    case "/compare":
      return (
        <Simple title="Olvarn and other meeting assistants">
          <p>Meeting recorders write notes after the call; chat assistants answer what you type. Olvarn hears the call and answers during it.</p>
          <ul>
            {COMPARED_PRODUCTS.map((p) => (
              <li key={p.path}>
                <Link to={p.path}>{`${p.name} alternative`}</Link>
              </li>
            ))}
          </ul>
        </Simple>
      );
    case "/docs":
      return (
        <Simple title="Documentation">
          <Section id="start" title="Your first session">
            <p>Start a session from the dashboard, choose an agent, then turn on system audio and your microphone.</p>
          </Section>
          <Section id="agents" title="Agents and knowledge bases">
            <p>An agent holds your instructions for one kind of call; give it knowledge bases to answer from your documents.</p>
          </Section>
          <Section id="televyr" title="TeleVyr">
            <p>Open a script in TeleVyr and press Play, or let it follow your voice.</p>
          </Section>
        </Simple>
      );
    case "/support":
      return (
        <Simple title="Support">
          <Questions
            items={[
              { q: "Olvarn doesn't hear the other side.", a: "Check that system audio is on and that the call's sound plays through your computer." },
              { q: "How do I cancel my plan?", a: "Open Plan and usage in the app and choose Manage billing." },
            ]}
          />
          <p>
            Still stuck? Write to <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>.
          </p>
        </Simple>
      );
    case "/creators":
      return (
        <Simple title="Olvarn for creators">
          <p>Post about Olvarn and we give your audience a code for a free month, and you a share of what they buy.</p>
        </Simple>
      );
    case "/terms":
    case "/privacy":
    case "/refund-policy":
      return <LegalPage path={path} />;
    default:
      return null;
  }
}

/** The website page at `path` inside the site layout, or nothing for a path the site map lacks. */
export function SitePage({ path }: { path: string }) {
  if (siteEntry(path) === null) return null;
  return <SiteLayout path={path}>{pageFor(path)}</SiteLayout>;
}

export default SitePage;
