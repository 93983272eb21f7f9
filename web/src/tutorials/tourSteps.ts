// The steps of each guided tour. Keys are shown with the user's own shortcut bindings.

import { displayBinding } from "../lib/shortcuts";
import type { TourStep } from "./tourRules";

type Bindings = Readonly<Record<string, string>>;

function key(bindings: Bindings, action: string): string {
  return displayBinding(bindings[action] ?? "");
}

export const QUESTION_CARD = ".chat-thread .exchange[data-vyr-id]";

export function sessionSteps(bindings: Bindings, agentName: string | null): TourStep[] {
  const agent = agentName !== null ? ` It answers as ${agentName}, the agent you just made.` : "";
  return [
    {
      id: "welcome",
      target: "body",
      title: "A practice session",
      body: `This is the real overlay with a practice call. Nothing here is recorded, sent to an AI or saved.${agent}`,
    },
    {
      id: "system-audio",
      target: '[data-tour="system-audio"]',
      title: "Transcribe system audio",
      body: "This transcribes the other people on the call, from whatever your computer plays.",
      waitFor: "Press it to start the practice call.",
      done: (now) => now.themOn,
    },
    {
      id: "microphone",
      target: '[data-tour="microphone"]',
      title: "Transcribe my microphone",
      body: "This transcribes you. Olvarn keeps both sides apart in the transcript.",
      enter: "question",
    },
    {
      id: "transcript",
      target: ".transcript-panel",
      title: "The live transcript",
      body: "The call appears here as it is spoken. Select a line to quote it in a message.",
      ui: { view: "assistant", tab: "transcript", menuOpen: false },
    },
    {
      id: "question",
      target: QUESTION_CARD,
      title: "A question from the call",
      body: `Olvarn noticed a question. Answer it here, or press ${key(bindings, "answer")} at any time.`,
      waitFor: "Press Answer to see a suggested answer.",
      waitMs: 20_000,
      done: (now, atStart) => now.vyrAnswered > atStart.vyrAnswered,
    },
    {
      id: "insights",
      target: '[aria-label="Transcript and insights"] [role="tab"]:nth-child(2)',
      title: "Insights",
      body: "Every question Olvarn heard is listed here, with its answer.",
      ui: { tab: "insights" },
      enter: "more",
    },
    {
      id: "composer",
      target: ".composer",
      title: "Ask anything",
      body: "Ask about the call in your own words: a summary, the next steps, what to say about pricing.",
      waitFor: "Type a question and press Enter.",
      done: (now, atStart) => now.chatAnswered > atStart.chatAnswered,
      ui: { view: "assistant", tab: "transcript" },
    },
    {
      id: "screenshot",
      target: '[data-tour="screenshot"]',
      title: "Screenshot",
      body: `Add what is on your screen to your next message (${key(bindings, "screenshot")}).`,
    },
    {
      id: "send-transcript",
      target: '[data-tour="send-transcript"]',
      title: "Send transcript",
      body: `Send the latest part of the call and get an answer to it (${key(bindings, "sendTranscript")}).`,
    },
    {
      id: "views",
      target: '[data-tour="views"]',
      title: "Olvarn and TeleVyr",
      body: `Switch between the assistant and the teleprompter (${key(bindings, "switchView")}).`,
    },
    {
      id: "menu",
      target: '[data-tour="menu"]',
      title: "More options",
      body: "Usage, what Olvarn listens to, question detection and the overlay's settings.",
      ui: { menuOpen: true },
    },
    {
      id: "window",
      target: '[data-tour="panels"]',
      title: "Keep it out of the way",
      body:
        `Hide the panels while you talk (${key(bindings, "togglePanels")}). Move the overlay with ${key(bindings, "moveLeft")} and the other arrows, ` +
        `and press ${key(bindings, "toggleVyr")} to focus Olvarn or return to your meeting.`,
      ui: { menuOpen: false },
    },
    {
      id: "end",
      target: '[data-tour="end"]',
      title: "End",
      body: "End closes the overlay and the session. That's the tour.",
      interactive: false,
      primary: "Finish tutorial",
    },
  ];
}

/** Where the TeleVyr tour runs: the overlay's TeleVyr tab (signed in) or the account-less workspace. */
export type TeleVyrTourPlace = "overlay" | "workspace";

/** The overlay's TeleVyr tab; the tour's targets there are looked up inside it. */
export const OVERLAY_TELEVYR = ".overlay-panels--televyr";

export function televyrSteps(bindings: Bindings, place: TeleVyrTourPlace = "workspace"): TourStep[] {
  const inside = (selector: string) => (place === "overlay" ? `${OVERLAY_TELEVYR} ${selector}` : selector);
  // In the overlay every step on the tab brings the tab back, should the user have switched views.
  const tab = place === "overlay" ? { ui: { view: "televyr" as const } } : {};
  return [
    { id: "welcome", target: "body", title: "TeleVyr", body: "TeleVyr is a teleprompter in an overlay on top of your other apps. This one has a sample script." },
    { id: "tab", target: '[aria-label="Views"] [role="tab"]:nth-child(2)', title: "The TeleVyr tab", body: "Open TeleVyr from the overlay's bar.", ui: { view: "televyr" } },
    { id: "play", target: inside('[data-shortcut="televyrPlay"]'), title: "Play", body: "Play scrolls the script at your speed.", ...tab },
    { id: "controls", target: inside('[aria-label="Teleprompter controls"]'), title: "Speed and size", body: "Change how fast it scrolls and how large the text is.", ...tab },
    { id: "reader", target: inside(".teleprompter__frame"), title: "Where you are", body: "The line to read stays at the same height while the script moves.", ...tab },
    { id: "edit", target: inside('button[data-tooltip^="Edit this script"]'), title: "Edit script", body: "Change the script without leaving the overlay.", ...tab },
    { id: "side", target: inside(".televyr__side"), title: "Notes and scripts", body: "Your notes and scripts sit beside the reader.", ...tab },
    {
      id: "new",
      target: inside('[aria-label="TeleVyr files"]'),
      title: "New note",
      body: "Start a note while you talk.",
      spotlight: inside(".televyr__side"),
      interactive: true,
      ...tab,
    },
    { id: "key", target: inside('[data-shortcut="televyrPlay"]'), title: "Play from any app", body: `Press ${key(bindings, "televyrPlay")} to play or pause from any app.`, ...tab },
    { id: "files", target: "body", title: "Your own files", body: "Your own scripts and notes are Markdown files in folders you choose.", primary: "Finish tutorial" },
  ];
}

export function dashboardSteps(onSessionTour: () => void, onNotNow: () => void): TourStep[] {
  return [
    { id: "welcome", target: "body", title: "Welcome to Olvarn", body: "Here is a quick look around. It takes a minute." },
    { id: "start", target: '[data-tour="start-session"]', title: "Start a session", body: "Start one when your call begins. Olvarn opens in an overlay on top of it.", interactive: false },
    { id: "agents", target: '[data-tour="agents"]', title: "Agents", body: "Agents shape answers for each kind of call." },
    { id: "knowledge", target: '[data-tour="knowledge"]', title: "Knowledge base", body: "Files and notes your agents answer from." },
    { id: "televyr", target: '[data-tour="televyr"]', title: "TeleVyr", body: "Your script and notes, in an overlay on top of your call." },
    { id: "usage", target: '[data-tour="usage"]', title: "Your usage", body: "Transcription time and answers left this month." },
    { id: "tutorials", target: '[data-tour="nav-tutorials"]', title: "Tutorials", body: "Practice here any time, with sample content." },
    {
      id: "session",
      target: "body",
      title: "Try a practice session",
      body: "A three-minute practice call shows you every control in the overlay.",
      primary: "Take the session tour",
      onPrimary: onSessionTour,
      secondary: "Not now",
      onSecondary: onNotNow,
    },
  ];
}

export function agentSteps(onTrySession: () => void, onDone: () => void): TourStep[] {
  return [
    { id: "welcome", target: "body", title: "Make an agent", body: "An agent is Olvarn with your own instructions for one kind of call." },
    { id: "new", target: '[data-tour="new-agent"]', title: "New agent", body: "New agent starts one from scratch or from a template.", interactive: false },
    { id: "templates", target: '[data-tour="agent-templates"]', title: "Start from a template", body: "Templates come with instructions and settings to start from." },
    { id: "use", target: '[data-tour="use-interviewee"]', title: "Use Interviewee", body: "This one answers as a job candidate.", waitFor: "Press Use Interviewee to make your copy." },
    { id: "instructions", target: '[data-tour="agent-instructions"]', title: "Instructions", body: "Tell the agent who you are and how to answer.", interactive: false, waitMs: 5000 },
    { id: "knowledge", target: '[data-tour="agent-knowledge"]', title: "Context", body: "Knowledge bases give it your own material to answer from.", interactive: false },
    { id: "settings", target: '[data-tour="agent-settings"]', title: "Settings", body: "Answer length, language and how questions are detected." },
    {
      id: "try",
      target: '[data-tour="agent-try"]',
      title: "Try it",
      body: "Ask it something an interviewer might.",
      waitFor: "Type a question and press Enter.",
      done: (now, atStart) => now.chatAnswered > atStart.chatAnswered,
    },
    { id: "options", target: '[data-tour="agent-options"]', title: "Agent options", body: "Duplicate or delete the agent here.", interactive: false },
    {
      id: "session",
      target: "body",
      title: "Use it in a session",
      body: "Choose it when you start a session, or try it now on a practice call.",
      primary: "Try it in a session",
      onPrimary: onTrySession,
      secondary: "Done",
      onSecondary: onDone,
    },
  ];
}
