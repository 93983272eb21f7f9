import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { BrowserRouter, HashRouter, Navigate, Route, Routes } from "react-router";
import { invoke, isDesktop } from "./lib/bridge";
import { AuthProvider } from "./lib/auth";
import { BillingAccountProvider } from "./lib/billingAccount";
import { AppShell } from "./components/AppShell";
import { CloseQuestion } from "./components/CloseQuestion";
import { HomeRedirect, SessionGate, VerifiedRoute } from "./components/guards";
import { WelcomePage } from "./pages/WelcomePage";
import { VerifyEmailPage } from "./pages/VerifyEmailPage";
import { DashboardPage } from "./pages/DashboardPage";
import { BootPage } from "./pages/BootPage";
import { LEGAL_PATHS, LegalRoute } from "./pages/legal/LegalPage";
import { SITE_MAP } from "./lib/seo";
import { getSitePage } from "./pages/site/slot";

const SettingsPage = lazy(() => import("./pages/SettingsPage").then((m) => ({ default: m.SettingsPage })));
const SessionRoute = lazy(() => import("./pages/SessionRoute").then((m) => ({ default: m.SessionRoute })));
const PatchNotesPage = lazy(() => import("./pages/PatchNotesPage"));
const FeedbackPage = lazy(() => import("./pages/FeedbackPage"));
const PlanPage = lazy(() => import("./pages/PlanPage"));
const PurchaseCompletePage = lazy(() => import("./pages/PurchaseCompletePage"));
const LibraryPage = lazy(() => import("./library/LibraryPage").then((m) => ({ default: m.LibraryPage })));
const MeetingsPage = lazy(() => import("./meetings/MeetingsPage"));
const MeetingRoute = lazy(() => import("./meetings/MeetingPage"));
const KnowledgeBasesPage = lazy(() => import("./knowledge/KnowledgeBasesPage"));
const KnowledgeBaseRoute = lazy(() => import("./knowledge/KnowledgeBasePage"));
const AgentsPage = lazy(() => import("./agents/AgentsListPage"));
const AgentRoute = lazy(() => import("./agents/AgentPage"));
const TutorialsPage = lazy(() => import("./tutorials/TutorialsPage"));
const PracticePage = lazy(() => import("./tutorials/PracticePage"));
const AgentTutorialPage = lazy(() => import("./tutorials/AgentTutorialPage"));

/** The public website build, which mounts its own pages before the application's. */
const SITE_BUILD = import.meta.env.MODE === "site";

export const WINDOW_RESTORE_FAILED = "Could not restore the normal application window. Please restart Olvarn.";

/** Whether a desktop start at this location hash should put the window back in main mode. */
export function restoresMainMode(hash: string): boolean {
  return !hash.startsWith("#/session/") && !hash.startsWith("#/tutorial/");
}

/** Refuses files dropped anywhere no inner drop zone took them; dropped text is left alone. */
export function installFileDropGuard(target: Document = document): () => void {
  const guard = (event: DragEvent) => {
    if (event.defaultPrevented) return;
    const types = event.dataTransfer?.types;
    if (!types || !Array.from(types).includes("Files")) return;
    event.preventDefault();
    if (event.type === "dragover" && event.dataTransfer) event.dataTransfer.dropEffect = "none";
  };
  target.addEventListener("dragover", guard);
  target.addEventListener("drop", guard);
  return () => {
    target.removeEventListener("dragover", guard);
    target.removeEventListener("drop", guard);
  };
}

function Lazy({ children }: { children: ReactNode }) {
  return <Suspense fallback={null}>{children}</Suspense>;
}

/** The account providers around every account-aware route. */
export function AccountProviders({ children }: { children: ReactNode }) {
  return (
    <AuthProvider>
      <BillingAccountProvider>{children}</BillingAccountProvider>
    </AuthProvider>
  );
}

/** The route table; the desktop build mounts no website page. */
export function AppRoutes({ Providers = AccountProviders }: { Providers?: (props: { children: ReactNode }) => ReactNode }) {
  const desktop = isDesktop();
  const SitePage = SITE_BUILD ? getSitePage() : null;
  return (
    <Routes>
      {SITE_BUILD && SitePage
        ? SITE_MAP.map((e) => <Route key={e.path} path={e.path} element={<SitePage path={e.path} />} />)
        : LEGAL_PATHS.map((path) => <Route key={path} path={path} element={<LegalRoute path={path} />} />)}
      <Route path="/purchase/complete" element={<Lazy><PurchaseCompletePage /></Lazy>} />
      <Route
        element={
          <Providers>
            <SessionGate />
          </Providers>
        }
      >
        {desktop ? <Route path="/" element={<HomeRedirect />} /> : !SITE_BUILD && <Route path="/" element={<BootPage />} />}
        <Route path="/welcome" element={<WelcomePage />} />
        <Route path="/verify-email" element={<VerifyEmailPage />} />
        <Route element={<AppShell />}>
          <Route element={<VerifiedRoute />}>
            <Route path="/dashboard" element={<DashboardPage />} />
            <Route path="/meetings" element={<Lazy><MeetingsPage /></Lazy>} />
            <Route path="/meetings/:id" element={<Lazy><MeetingRoute /></Lazy>} />
            <Route path="/agents" element={<Lazy><AgentsPage /></Lazy>} />
            <Route path="/agents/:id" element={<Lazy><AgentRoute /></Lazy>} />
            <Route path="/knowledge-base" element={<Lazy><KnowledgeBasesPage /></Lazy>} />
            <Route path="/knowledge-base/:id" element={<Lazy><KnowledgeBaseRoute /></Lazy>} />
            <Route path="/plan" element={<Lazy><PlanPage /></Lazy>} />
            <Route path="/feedback" element={<Lazy><FeedbackPage /></Lazy>} />
            <Route path="/tutorials/agents/*" element={<Lazy><AgentTutorialPage /></Lazy>} />
          </Route>
          <Route path="/notes" element={<Lazy><LibraryPage key="notes" kind="notes" /></Lazy>} />
          <Route path="/scripts" element={<Lazy><LibraryPage key="scripts" kind="scripts" /></Lazy>} />
          <Route path="/settings" element={<Lazy><SettingsPage /></Lazy>} />
          <Route path="/tutorials" element={<Lazy><TutorialsPage /></Lazy>} />
          <Route path="/patch-notes" element={<Lazy><PatchNotesPage /></Lazy>} />
        </Route>
        <Route path="/session/:id" element={<Lazy><SessionRoute /></Lazy>} />
        <Route path="/tutorial/:kind" element={<Lazy><PracticePage /></Lazy>} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Route>
    </Routes>
  );
}

/** The root: file-drop guard, main window mode, then the router around the route table. */
export function App() {
  const [windowAlert, setWindowAlert] = useState(false);

  useEffect(() => installFileDropGuard(), []);

  useEffect(() => {
    if (!isDesktop() || !restoresMainMode(window.location.hash)) return;
    invoke("set_window_mode", { mode: "main" }).catch(() => setWindowAlert(true));
  }, []);

  const Router = isDesktop() ? HashRouter : BrowserRouter;
  return (
    <>
      {windowAlert && (
        <div role="alert" className="banner banner--error">
          {WINDOW_RESTORE_FAILED}
        </div>
      )}
      <Router>
        <AppRoutes />
      </Router>
      {isDesktop() && <CloseQuestion />}
    </>
  );
}
