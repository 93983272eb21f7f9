// "/tutorials": one card per tutorial the user may take, with whether it is done.

import { useNavigate } from "react-router";
import { useAuth } from "../lib/auth";
import { useUpdates } from "../lib/useUpdates";
import { INSTALLING_TITLE } from "../pages/DashboardPage";
import { readToursDone, tutorialsFor } from "./tourRules";
import "./tours.css";

export function TutorialsPage() {
  const { session } = useAuth();
  const { installing } = useUpdates();
  const navigate = useNavigate();
  const signedIn = session !== null;
  const done = readToursDone(session?.user.id ?? null);
  return (
    <main className="page tutorials-page">
      <header>
        <h1>Tutorials</h1>
        <p>Practice with sample content. Nothing in a tutorial is recorded, sent to an AI or saved.</p>
      </header>
      <div className="tutorials">
        {tutorialsFor(signedIn).map((t) => {
          const completed = done.has(t.id);
          // The practice sessions open the overlay, which an installing update would close.
          const blocked = installing && t.path.startsWith("/tutorial/");
          return (
            <section key={t.id} className="card tutorial-card" data-tutorial={t.id}>
              <h2>{t.title}</h2>
              {completed && <span className="badge">Done</span>}
              <p>{t.description}</p>
              <p className="tutorial-card__minutes">{`About ${t.minutes} minutes`}</p>
              <button
                type="button"
                disabled={blocked}
                title={blocked ? INSTALLING_TITLE : undefined}
                onClick={() => navigate(t.path, { state: { from: "/tutorials" } })}
              >
                {completed ? "Start again" : "Start"}
              </button>
            </section>
          );
        })}
      </div>
      {!signedIn && <p>Sign in for the session and custom agent tutorials.</p>}
    </main>
  );
}

export default TutorialsPage;
