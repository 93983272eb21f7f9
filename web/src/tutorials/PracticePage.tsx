// "/tutorial/:kind": the practice session. Kind "televyr" practises TeleVyr; any other kind is a
// practice call in the real overlay. Listening, cards, chat and files all come from the practice
// engine and stay in memory.

import { useEffect, useMemo, useState } from "react";
import { Navigate, useLocation, useNavigate, useParams } from "react-router";
import { MarkdownView } from "../components/MarkdownView";
import { useAuth } from "../lib/auth";
import { loadBindings } from "../lib/shortcuts";
import type { TourId } from "../lib/storage";
import { readStartState } from "../pages/SessionRoute";
import { SessionOverlay } from "../overlay/SessionOverlay";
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
    () => (televyr ? televyrSteps(bindings) : sessionSteps(bindings, start.agent?.name ?? null)),
    // The steps are made once per page; the agent comes with the navigation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [televyr, bindings],
  );
  const tour = usePracticeTour(steps, engine);
  const tourId: TourId = televyr ? "televyr" : "session";
  const userId = session?.user.id ?? null;

  const [script, setScript] = useState<string | null>(null);
  useEffect(() => {
    if (!televyr) return;
    engine.library.read("scripts", PRACTICE_SCRIPT_PATH).then(
      (doc) => setScript(doc.text),
      () => setScript(null),
    );
  }, [televyr, engine]);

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

  if (!televyr && !hadAccount) return <Navigate to="/tutorials" replace />;
  if (hadAccount && session === null) return <Navigate to="/welcome" replace />;

  const runner = <TourRunner steps={steps} index={tour.index} onIndexChange={tour.setIndex} onEnd={end} variant="overlay" run={tour.running} />;
  if (televyr && session === null) {
    return (
      <main className="session session--televyr" data-session-id="tutorial">
        <h1>TeleVyr</h1>
        {script !== null && <MarkdownView text={script} />}
        <button type="button" onClick={() => navigate(back)}>
          End
        </button>
        {runner}
      </main>
    );
  }
  return (
    <>
      <SessionOverlay
        sessionId="tutorial"
        save={false}
        agent={start.agent}
        source={{ kind: "system" }}
        account={{ name: session!.user.name, email: session!.user.email }}
        quits={false}
        actionError={null}
        onSaveChange={() => {}}
        onEnd={() => {
          markTourDone(userId, tourId);
          navigate(back);
        }}
        practice={{ listening: engine.listening, vyrs: engine.vyrs, chat: engine.chat, ...(tour.step?.ui ? { ui: tour.step.ui } : {}) }}
      />
      {runner}
    </>
  );
}

export default PracticePage;
