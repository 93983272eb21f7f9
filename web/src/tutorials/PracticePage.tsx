// "/tutorial/:kind": the practice session. Kind "televyr" practises TeleVyr (in the overlay's
// TeleVyr tab when signed in); any other kind is a practice call in the real overlay. Listening,
// cards, chat and files all come from the practice engine and stay in memory.

import { useEffect, useMemo, useState } from "react";
import { Navigate, useLocation, useNavigate, useParams } from "react-router";
import { LibraryBackendContext } from "../library/backend";
import { useAuth } from "../lib/auth";
import { loadBindings } from "../lib/shortcuts";
import type { TourId } from "../lib/storage";
import { readStartState } from "../pages/SessionRoute";
import { SessionOverlay } from "../overlay/SessionOverlay";
import { TeleVyrWorkspace } from "../televyr/TeleVyrWorkspace";
import { createPracticeEngine } from "./practiceEngine";
import { PRACTICE_SCRIPT_PATH } from "./practiceLibrary";
import { markTourDone, returnPath, type TourEnd } from "./tourRules";
import { sessionSteps, televyrSteps } from "./tourSteps";
import { TourRunner } from "./TourRunner";
import { usePracticeTour } from "./usePracticeTour";

export function PracticePage() {
  const { kind = "session" } = useParams();
  const televyr = kind === "televyr";
  const { session } = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  const [hadAccount] = useState(() => session !== null);
  const back = returnPath(location.state);
  const start = readStartState(location.state);

  const engine = useMemo(() => createPracticeEngine({ answers: "call" }), []);
  useEffect(() => () => engine.stop(), [engine]);
  const [bindings] = useState(loadBindings);
  const steps = useMemo(
    () => (televyr ? televyrSteps(bindings, hadAccount ? "overlay" : "workspace") : sessionSteps(bindings, start.agent?.name ?? null)),
    // The steps are made once per page; the agent comes with the navigation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [televyr, bindings, hadAccount],
  );
  const tour = usePracticeTour(steps, engine);
  const tourId: TourId = televyr ? "televyr" : "session";
  const userId = session?.user.id ?? null;

  useEffect(() => {
    document.title = "Practice session · Olvarn";
    return () => {
      document.title = "Olvarn";
    };
  }, []);

  const end = (how: TourEnd) => {
    markTourDone(userId, tourId);
    tour.stop();
    if (how === "done") navigate(back);
  };

  const ui = tour.step?.ui;
  const practice = useMemo(
    () => ({ listening: engine.listening, vyrs: engine.vyrs, chat: engine.chat, ...(ui ? { ui } : {}) }),
    [engine, ui],
  );

  if (!televyr && !hadAccount) return <Navigate to="/tutorials" replace />;
  if (hadAccount && session === null) return <Navigate to="/welcome" replace />;

  const runner = <TourRunner steps={steps} index={tour.index} onIndexChange={tour.setIndex} onEnd={end} variant="overlay" run={tour.running} />;
  // Without an account TeleVyr is practised in its own workspace on the sample script; with one,
  // in the overlay's TeleVyr tab below. The files either shows are the practice library's.
  if (televyr && !hadAccount) {
    return (
      <LibraryBackendContext.Provider value={engine.library}>
        <TeleVyrWorkspace script={PRACTICE_SCRIPT_PATH} practice onEnd={() => navigate(back)} />
        {runner}
      </LibraryBackendContext.Provider>
    );
  }
  return (
    <LibraryBackendContext.Provider value={engine.library}>
      <SessionOverlay
        sessionId="tutorial"
        save={false}
        agent={start.agent}
        source={{ kind: "system" }}
        account={{ name: session?.user.name ?? "", email: session?.user.email ?? "" }}
        quits={false}
        actionError={null}
        onSaveChange={() => {}}
        onEnd={() => {
          markTourDone(userId, tourId);
          navigate(back);
        }}
        practice={practice}
        script={televyr ? PRACTICE_SCRIPT_PATH : null}
      />
      {runner}
    </LibraryBackendContext.Provider>
  );
}

export default PracticePage;
