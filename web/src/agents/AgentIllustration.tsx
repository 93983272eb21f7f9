// An agent's illustration: the picture its owner chose for it, drawn as an icon on a round tile in
// a tint of its own, at the size of the mascot beside the built-in agent. It is decoration: the
// agent's name says which agent it is.

import { Bot, CodeXml, GraduationCap, Handshake, Headset, ListChecks, MessagesSquare, Microscope, type LucideIcon } from "lucide-react";
import type { Illustration } from "./agentModel";
import "./agents.css";

const PICTURES: Record<Illustration, LucideIcon> = {
  agent: Bot,
  interview: MessagesSquare,
  code: CodeXml,
  sales: Handshake,
  support: Headset,
  checklist: ListChecks,
  research: Microscope,
  teaching: GraduationCap,
};

export function AgentIllustration({ kind, size = "medium" }: { kind: Illustration; size?: "small" | "medium" | "large" }) {
  const Picture = PICTURES[kind];
  return (
    <span className={`agent-illustration agent-illustration--${kind} agent-illustration--${size}`} aria-hidden="true" data-illustration={kind}>
      <Picture className="icon" aria-hidden="true" focusable="false" />
    </span>
  );
}
