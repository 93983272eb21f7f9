// The Insights tab of the transcript column: every vyr of the call, opened to its answer with Compose, Answer this and Copy.

import { useState } from "react";
import { pressAndLand } from "./pressAndLand";
import { useStore } from "../lib/store";
import { displayVyrs, isInFlight, NO_ANSWER_WRITTEN, plainAnswerText, VYR_MODE_LABELS, VYR_STATUS_LABELS } from "./vyrs";
import { writeClipboard } from "./clipboard";
import type { TranscriptPanelProps } from "./TranscriptPanel";

function timeLabel(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// Answer this goes away once pressed; focus goes back to its insight's question.
const insightToggle = (button: HTMLElement) => button.closest("li")?.querySelector<HTMLElement>(":scope > button[aria-expanded]") ?? null;

export function Insights({ vyrs, availability, listening, answerAvailable, onCompose, onAnswer }: TranscriptPanelProps) {
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const list = displayVyrs(useStore(vyrs));
  if (list.length === 0) {
    const them = listening.status.transcribe.them;
    let text: string;
    if (availability.state === "unavailable") text = availability.message ?? "Vyrs are off right now.";
    else if (availability.detectionMode === "off") text = "Question detection is off. Press Answer for a vyr, or choose Assist or Auto in More options.";
    else if (them && availability.detectionMode === "assist") {
      text = "No questions yet. Detected questions appear at the foot of the chat: press Answer on one for a suggested reply, or Compose to edit it first.";
    } else if (them) text = "No vyrs yet. When they ask a question, Olvarn suggests an answer at the foot of the chat and keeps it here.";
    else text = "Vyrs from this call are kept here. Turn on system audio to detect questions.";
    return <p className="insights-empty">{text}</p>;
  }
  return (
    <ul className="insights" data-testid="insights">
      {list.map((v) => {
        const expanded = open.has(v.vyrId);
        const questionOnly = v.question !== undefined && v.answer === "" && (v.status === "suggested" || v.status === "dismissed");
        let body: string;
        if (v.status === "error") body = v.error ?? "Olvarn couldn't write a suggestion.";
        else if (v.answer.trim() !== "") body = plainAnswerText(v.answer);
        else if (isInFlight(v)) body = "Thinking…";
        else if (questionOnly) body = "Compose this question in chat, then Enter to send.";
        else body = NO_ANSWER_WRITTEN;
        return (
          <li key={v.vyrId} data-vyr-id={v.vyrId} data-status={v.status}>
            <button
              type="button"
              aria-expanded={expanded}
              onClick={() =>
                setOpen((s) => {
                  const next = new Set(s);
                  if (!next.delete(v.vyrId)) next.add(v.vyrId);
                  return next;
                })
              }
            >
              <span className="insight__question">{v.question ?? "Finding the question…"}</span>
              <span className="insight__meta">
                {" · "}
                {[timeLabel(v.createdAtMs), VYR_MODE_LABELS[v.mode], VYR_STATUS_LABELS[v.status]].join(" · ")}
              </span>
            </button>
            {expanded && (
              <div className="insight__body">
                <p>{body}</p>
                {questionOnly && (
                  <>
                    <button type="button" onClick={() => onCompose(v.question ?? "")}>
                      Compose
                    </button>
                    {answerAvailable && (
                      <button type="button" onClick={(e) => pressAndLand(e.currentTarget, insightToggle, () => onAnswer(v.vyrId))}>
                        Answer this
                      </button>
                    )}
                  </>
                )}
                {v.answer !== "" && !isInFlight(v) && v.status !== "error" && (
                  <button
                    type="button"
                    onClick={() =>
                      writeClipboard(plainAnswerText(v.answer)).then(
                        () => {
                          setCopiedId(v.vyrId);
                          window.setTimeout(() => setCopiedId(null), 1500);
                        },
                        () => {},
                      )
                    }
                  >
                    {copiedId === v.vyrId ? "Copied" : "Copy"}
                  </button>
                )}
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

