// The gates in front of the account routes: the session gate, the verified-account guard and the
// desktop home redirect.

import { Navigate, Outlet, useNavigate } from "react-router";
import { useAuth } from "../lib/auth";
import { isDesktop } from "../lib/bridge";
import { readStartIn } from "../lib/storage";

/** What shows while the first session check runs. */
function SessionLoader() {
  return (
    <div role="status" className="loader">
      Loading your session…
    </div>
  );
}

/** The loader while the first session check runs, the error state when it failed, else the route. */
export function SessionGate() {
  const { loading, sessionError, offline, retry, goOffline } = useAuth();
  const navigate = useNavigate();
  if (loading) return <SessionLoader />;
  if (sessionError !== null && !offline) {
    return (
      <main className="gate-error">
        <p role="alert">{sessionError}</p>
        <button type="button" onClick={() => void retry()}>
          Try again
        </button>
        {isDesktop() && (
          <button
            type="button"
            onClick={() => {
              goOffline();
              navigate("/notes", { replace: true });
            }}
          >
            Use TeleVyr offline
          </button>
        )}
      </main>
    );
  }
  return <Outlet />;
}

/** Pages for a verified account only. */
export function VerifiedRoute() {
  const { session, offline } = useAuth();
  if (session === null) return <Navigate to={offline ? "/notes" : "/welcome"} replace />;
  if (!session.user.emailVerified) return <Navigate to="/verify-email" replace />;
  return <Outlet />;
}

/**
 * Where the desktop build's "/" leads. The loader stays drawn until the page it leads to
 * replaces it: the redirect happens after this render is painted, and an empty page would show
 * for that frame.
 */
export function HomeRedirect() {
  const { session, offline } = useAuth();
  let to = "/welcome";
  if (session !== null) to = session.user.emailVerified ? "/dashboard" : "/verify-email";
  else if (offline || readStartIn() === "televyr") to = "/notes";
  return (
    <>
      <Navigate to={to} replace />
      <SessionLoader />
    </>
  );
}
