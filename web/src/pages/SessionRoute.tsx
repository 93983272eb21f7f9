// "/session/:id": decides once, when it mounts, whether a session existed; with one it shows the
// meeting session, without one the teleprompter-only session.

import { useEffect, useState } from "react";
import { Navigate, useLocation, useNavigate, useParams } from "react-router";
import { useAuth } from "../lib/auth";
import { isDetectionMode } from "../lib/agents";
import { isDesktop } from "../lib/bridge";
import { SessionOverlay } from "../overlay/SessionOverlay";
import { endSessionAndQuit, type SessionStartState } from "../lib/startSession";
import { writeSaveMeetings } from "../lib/storage";
import { isRecord } from "../lib/validators";
import { TeleVyrWorkspace } from "../televyr/TeleVyrWorkspace";

export type SessionEnd = "plan" | "quit" | "dashboard";

/** The navigation state as handed over by the start dialogs, with anything unreadable defaulted. */
export function readStartState(value: unknown): SessionStartState {
  const r = isRecord(value) ? value : {};
  const a = isRecord(r.agent) ? r.agent : null;
  const agent =
    a && typeof a.id === "string" && typeof a.name === "string"
      ? { id: a.id, name: a.name, detectionMode: isDetectionMode(a.detectionMode) ? a.detectionMode : ("assist" as const), transcriptWindow: Number(a.transcriptWindow ?? 30) }
      : null;
  const s = isRecord(r.source) ? r.source : null;
  const source =
    s && s.kind === "app" && typeof s.id === "string" && typeof s.name === "string"
      ? { kind: "app" as const, id: s.id, name: s.name }
      : { kind: "system" as const };
  return { agent, save: r.save !== false, source, script: typeof r.script === "string" ? r.script : null };
}

export function SessionRoute() {
  const { id = "" } = useParams();
  const { session, actionError, signOut, signingOut } = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  const [hadSession] = useState(() => session !== null);
  const state = readStartState(location.state);

  const end = async (how: SessionEnd) => {
    if (how === "plan") navigate("/plan");
    else if (how === "quit") {
      if ((await endSessionAndQuit()) === "failed") navigate("/dashboard");
    } else navigate("/dashboard");
  };

  useEffect(() => {
    document.title = "Session · Olvarn";
    return () => {
      document.title = "Olvarn";
    };
  }, []);

  if (!hadSession) {
    return <TeleVyrWorkspace script={state.script} onEnd={() => navigate("/notes")} />;
  }
  if (session === null) return <Navigate to="/welcome" replace />;
  const userId = session.user.id;
  // One page per session: nothing the page holds (its cards first) passes to the next session.
  return (
    <SessionOverlay
      key={id}
      sessionId={id}
      save={state.save}
      agent={state.agent}
      source={state.source}
      account={{ name: session.user.name, email: session.user.email }}
      quits={isDesktop()}
      actionError={actionError}
      onSaveChange={(save) => {
        writeSaveMeetings(userId, save);
        navigate(location.pathname, { replace: true, state: { ...state, save } });
      }}
      onEnd={(how) => void end(how)}
      onSignOut={() => void signOut()}
      signingOut={signingOut}
      script={state.script}
    />
  );
}
