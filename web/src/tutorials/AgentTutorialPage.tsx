// "/tutorials/agents" and "/tutorials/agents/:id": the agent tutorial. The real agents pages run
// on an in-memory agents client under the tutorial's own paths, and Try answers from the practice
// engine's script, so nothing reaches the server or an AI.

import { useEffect, useMemo, useRef } from "react";
import { Navigate, Route, Routes, useLocation, useNavigate } from "react-router";
import { AgentRoute } from "../agents/AgentPage";
import { AgentsClient, type AgentsClientValue } from "../agents/agentsClient";
import { AgentsPage } from "../agents/AgentsListPage";
import { useAuth } from "../lib/auth";
import { createPracticeEngine } from "./practiceEngine";
import { markTourDone, returnPath } from "./tourRules";
import { agentSteps } from "./tourSteps";
import { TourRunner } from "./TourRunner";
import { createTutorialAgentsClient } from "./tutorialAgents";
import { usePracticeTour } from "./usePracticeTour";

export const TUTORIAL_AGENTS_PATH = "/tutorials/agents";

export function AgentTutorialPage() {
  const { session } = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  const userId = session?.user.id ?? null;
  const back = useRef(returnPath(location.state));

  const engine = useMemo(() => createPracticeEngine({ answers: "agent" }), []);
  useEffect(() => () => engine.stop(), [engine]);
  const agents = useMemo(() => createTutorialAgentsClient(), []);
  const value = useMemo<AgentsClientValue>(
    () => ({
      client: agents,
      paths: { list: TUTORIAL_AGENTS_PATH, detail: (id) => `${TUTORIAL_AGENTS_PATH}/${id}` },
      tryTransport: engine.chat.transport,
    }),
    [agents, engine],
  );

  // The agent on show, for the practice session the last step opens.
  const shownId = location.pathname.startsWith(`${TUTORIAL_AGENTS_PATH}/`) ? location.pathname.slice(TUTORIAL_AGENTS_PATH.length + 1) : null;
  const shown = useRef<string | null>(null);
  shown.current = shownId;

  const steps = useMemo(
    () =>
      agentSteps(
        () => {
          markTourDone(userId, "custom-agent");
          const id = shown.current;
          void (id !== null ? agents.getAgent(id).catch(() => null) : Promise.resolve(null)).then((agent) =>
            navigate("/tutorial/session", {
              state: {
                from: back.current,
                save: false,
                ...(agent ? { agent: { id: agent.id, name: agent.name, detectionMode: agent.detectionMode, transcriptWindow: Number(agent.transcriptWindow) } } : {}),
              },
            }),
          );
        },
        () => {
          markTourDone(userId, "custom-agent");
          navigate(back.current);
        },
      ),
    [agents, navigate, userId],
  );
  const tour = usePracticeTour(steps, engine);

  // Using the template opens the new copy: the tour goes on to its instructions.
  const { index, setIndex } = tour;
  useEffect(() => {
    if (shownId === null || steps[index]?.id !== "use") return;
    setIndex(steps.findIndex((s) => s.id === "instructions"));
  }, [shownId, steps, index, setIndex]);

  useEffect(() => {
    document.title = "Agent tutorial · Olvarn";
    return () => {
      document.title = "Olvarn";
    };
  }, []);

  if (session === null) return <Navigate to="/tutorials" replace />;
  return (
    <AgentsClient.Provider value={value}>
      <Routes>
        <Route index element={<AgentsPage />} />
        <Route path=":id" element={<AgentRoute />} />
      </Routes>
      <TourRunner
        steps={steps}
        index={tour.index}
        onIndexChange={tour.setIndex}
        onEnd={() => {
          markTourDone(userId, "custom-agent");
          tour.stop();
        }}
        variant="page"
        run={tour.running}
      />
    </AgentsClient.Provider>
  );
}

export default AgentTutorialPage;
