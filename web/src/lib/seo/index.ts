// The public website's site map and the document head each page sets from it.
//
// Usage:
//   useSiteMeta("/download");                  // in a page: head tags while it is mounted
//   const entry = siteEntry("/download");       // title, description, preview image
//
// The same entries drive the prerendered pages and the analytics page titles.

import { useEffect } from "react";

export interface SiteEntry {
  path: string;
  title: string;
  description: string;
  image: string;
  imageAlt: string;
}

/** The site's public origin, used for canonical addresses and preview images. */
export const SITE_ORIGIN: string = (import.meta.env.VITE_SITE_ORIGIN ?? "https://olvarn.com").replace(/\/+$/, "");

const PREVIEW = "/brand/preview.png";
const PREVIEW_ALT = "The Olvarn overlay beside a video call, with a suggested answer.";

function entry(path: string, title: string, description: string, image = PREVIEW, imageAlt = PREVIEW_ALT): SiteEntry {
  return { path, title, description, image, imageAlt };
}

/** A use case of the product, each with its own page from one template. */
export interface UseCase {
  path: string;
  label: string;
  title: string;
  problem: string;
  helps: string[];
  questions: { q: string; a: string }[];
}

export const USE_CASES: readonly UseCase[] = [
  {
    path: "/ai-meeting-assistant",
    label: "Meetings",
    title: "An AI meeting assistant that stays out of the way",
    problem: "In a busy meeting you either follow the conversation or take notes, and the question you needed to answer comes when you are not ready.",
    helps: [
      "Transcribes both sides of the call as it happens.",
      "Notices questions and suggests an answer in an overlay beside the call.",
      "Writes the meeting's notes when it ends.",
    ],
    questions: [
      { q: "Does it join the call as a participant?", a: "No. Olvarn listens to your computer's audio, so nobody else sees a bot in the meeting." },
      { q: "Which meeting apps does it work with?", a: "Any app that plays sound on your computer: video calls, phone apps and browsers." },
    ],
  },
  {
    path: "/ai-interview-copilot",
    label: "Interviews",
    title: "Prepared for every interview question",
    problem: "Interview questions come fast, and the example you meant to mention is gone the moment you need it.",
    helps: [
      "Suggests short answers in the first person, from your own notes.",
      "Keeps your script and talking points beside the call in TeleVyr.",
      "Stays out of what you share when you share only the call's window.",
    ],
    questions: [{ q: "Can I use my own CV?", a: "Yes. Add it to a knowledge base and give an agent that knowledge base." }],
  },
  {
    path: "/ai-sales-copilot",
    label: "Sales",
    title: "Answers for every objection, while the buyer is still talking",
    problem: "Pricing, security and competitor questions arrive in the middle of a demo, and the details are in a document you can't open.",
    helps: [
      "Answers from your own pricing sheets and security documents.",
      "Writes the follow-up e-mail from what was said.",
      "Keeps a summary of every call in Meetings.",
    ],
    questions: [{ q: "Does it work with my CRM?", a: "Olvarn keeps its own meeting notes; you can copy them into any other tool." }],
  },
  {
    path: "/technical-meeting-copilot",
    label: "Technical calls",
    title: "The details of your system, one question away",
    problem: "Architecture reviews and support calls need exact answers about systems nobody remembers completely.",
    helps: [
      "Answers from your design documents and runbooks.",
      "Keeps exact terms and numbers in the transcript.",
      "Lets you send the last minutes of the call and ask about them.",
    ],
    questions: [{ q: "Can it read code?", a: "It answers from documents you upload to a knowledge base, including text files." }],
  },
  {
    path: "/features/knowledge-base",
    label: "Knowledge base",
    title: "Answers from your own documents",
    problem: "General answers are not enough when the call is about your product, your prices or your policies.",
    helps: [
      "Upload documents once and choose which agents use them.",
      "Every answer shows which document it came from.",
      "Documents stay in your account and can be removed at any time.",
    ],
    questions: [{ q: "Which files can I upload?", a: "PDF, Word, Markdown and plain text files up to 25 MB each." }],
  },
];

/** A product the comparison pages set Olvarn beside. */
export interface ComparedProduct {
  path: string;
  name: string;
  what: string;
  /** Facts as they stood on `checked`. */
  facts: string[];
  checked: string;
  questions: { q: string; a: string }[];
}

export const COMPARED_PRODUCTS: readonly ComparedProduct[] = [
  {
    path: "/notewell-alternative",
    name: "Notewell",
    what: "a meeting recorder that joins calls as a participant and sends notes afterwards",
    facts: ["Joins the call as a visible participant.", "Notes arrive after the meeting ends.", "No answers during the call."],
    checked: "1 December 2026",
    questions: [{ q: "Can Olvarn take notes like Notewell?", a: "Yes, and it also suggests answers while the call is still going." }],
  },
  {
    path: "/callmate-alternative",
    name: "Callmate",
    what: "a browser extension that transcribes calls in one video app",
    facts: ["Works inside one browser-based video app.", "Transcribes, but does not answer questions.", "Its panel shows when you share your screen."],
    checked: "1 December 2026",
    questions: [{ q: "Does Olvarn need a browser extension?", a: "No. It is a desktop app and works with any app that plays sound." }],
  },
  {
    path: "/brieflane-alternative",
    name: "Brieflane",
    what: "a chat assistant you copy questions into during a call",
    facts: ["Needs you to type or paste each question.", "Does not hear the call.", "No meeting notes."],
    checked: "1 December 2026",
    questions: [{ q: "Why not paste questions into a chat assistant?", a: "Olvarn hears the question itself, so you keep your eyes on the call." }],
  },
];

function buildSiteMap(): readonly SiteEntry[] {
  return [
    entry("/", "Olvarn · AI meeting assistant beside your call", "Olvarn transcribes your calls, suggests answers in an overlay beside the call, and writes your meeting notes."),
    entry("/download", "Download Olvarn", "Download Olvarn for Windows or macOS and start your first session in minutes."),
    entry("/ai-note-taker", "AI note taker · Olvarn", "Olvarn writes your meeting notes from the transcript, with who said what and the next steps."),
    ...USE_CASES.map((u) => entry(u.path, `${u.title} · Olvarn`, u.problem)),
    entry("/private-overlay", "The overlay and screen sharing · Olvarn", "What screen sharing and recordings show of Olvarn's overlay on Linux, and how to keep your answers out of what you share."),
    entry("/teleprompter", "TeleVyr teleprompter · Olvarn", "TeleVyr scrolls your script in the overlay, following your voice, with your notes beside it."),
    entry("/visibility-benchmark", "Visibility benchmark · Olvarn", "Which screen-sharing and recording tools show Olvarn's overlay on Linux, tested app by app."),
    entry("/compare", "Compare meeting assistants · Olvarn", "How Olvarn compares with meeting recorders, transcription extensions and chat assistants."),
    ...COMPARED_PRODUCTS.map((p) => entry(p.path, `${p.name} alternative · Olvarn`, `Olvarn compared with ${p.name}, ${p.what}.`)),
    entry("/docs", "Documentation · Olvarn", "How to set up Olvarn, run a session, and use agents, knowledge bases and TeleVyr."),
    entry("/support", "Support · Olvarn", "Help with Olvarn: common questions and how to reach us."),
    entry("/creators", "Creators · Olvarn", "A programme for people who post about Olvarn."),
    entry("/terms", "Terms of Service · Olvarn", "The terms that apply when you use Olvarn."),
    entry("/privacy", "Privacy Policy · Olvarn", "What Olvarn collects, why, and the choices you have."),
    entry("/refund-policy", "Refund Policy · Olvarn", "When and how Olvarn refunds a purchase."),
  ];
}

// Built by a call marked pure, so a build that never reads the site map leaves it out.
export const SITE_MAP: readonly SiteEntry[] = /* @__PURE__ */ buildSiteMap();

export function siteEntry(path: string): SiteEntry | null {
  return SITE_MAP.find((e) => e.path === path) ?? null;
}

/** The head tags a page sets, as [tag, key attribute, key, value attribute, value]. */
export function headTags(e: SiteEntry, origin: string = SITE_ORIGIN): [string, string, string, string, string][] {
  const image = e.image.startsWith("http") ? e.image : `${origin}${e.image}`;
  return [
    ["meta", "name", "description", "content", e.description],
    ["link", "rel", "canonical", "href", `${origin}${e.path === "/" ? "/" : e.path}`],
    ["meta", "property", "og:title", "content", e.title],
    ["meta", "property", "og:description", "content", e.description],
    ["meta", "property", "og:image", "content", image],
    ["meta", "property", "og:image:alt", "content", e.imageAlt],
  ];
}

/**
 * Sets the document title and head tags of `e`, creating the tags that are missing; returns the
 * clean-up that removes the tags it created.
 */
export function applySiteMeta(doc: Document, e: SiteEntry, origin: string = SITE_ORIGIN): () => void {
  doc.title = e.title;
  const created: Element[] = [];
  for (const [tag, keyAttr, key, valueAttr, value] of headTags(e, origin)) {
    let element = doc.head.querySelector(`${tag}[${keyAttr}="${key}"]`);
    if (!element) {
      element = doc.createElement(tag);
      element.setAttribute(keyAttr, key);
      doc.head.appendChild(element);
      created.push(element);
    }
    element.setAttribute(valueAttr, value);
  }
  return () => {
    for (const element of created) element.remove();
  };
}

/** Keeps the page's site-map head tags in the document while the page is mounted. */
export function useSiteMeta(path: string): void {
  useEffect(() => {
    const e = siteEntry(path);
    return e ? applySiteMeta(document, e) : undefined;
  }, [path]);
}
