// The account context: whether a user is signed in, with which account, whether the user chose to
// work offline, and the sign-in, sign-out and cancel operations.
//
//   const { session, loading, signOut } = useAuth();
//   if (session?.user.emailVerified) ...
//
// The session comes from the sign-in client's session hook; in the desktop build the session token
// stays on the native side and the browser sign-in ends with the event "vyr:auth-completed".

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { authClient, sessionRefusalText, type AuthClientError } from "./authClient";
import { invoke, isDesktop, rejectionText } from "./bridge";
import { useDesktopEvent } from "./useDesktopEvent";
import { clearStartIn } from "./storage";
import { isRecord } from "./validators";

/** The parts of the account the front end reads. */
export interface AccountUser {
  id: string;
  name: string;
  email: string;
  emailVerified: boolean;
  firstName: string | null;
  lastName: string | null;
  createdAt: string | null;
}

export interface AccountSession {
  user: AccountUser;
}

export const SESSION_ERROR =
  "Unable to verify your session. Make sure the auth server and database are running, then retry.";
export const SIGN_IN_FAILED = "Sign-in could not be completed. Please retry.";
/** The native side's sentence while the keyring's unlock prompt waits for the person. */
export const KEYRING_AWAITING_UNLOCK = "Waiting for the keyring to be unlocked\u2026";
const UNLOCK_RECHECK_MS = 2_000;
export const SIGN_IN_TIMED_OUT = "Sign-in timed out or the browser was closed. Please try again.";
export const SIGN_IN_WINDOW_MS = 600_000;
export const OFFLINE_RECHECK_MS = 30_000;

export interface AuthContextValue {
  session: AccountSession | null;
  loading: boolean;
  sessionError: string | null;
  offline: boolean;
  goOffline: () => void;
  actionError: string | null;
  /** Counts the failures that set `actionError`, so that the same sentence twice is news twice. */
  actionErrorCount: number;
  signingIn: boolean;
  signingOut: boolean;
  retry: () => Promise<void>;
  signIn: () => Promise<void>;
  signOut: () => Promise<void>;
  cancelSignIn: () => Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

/** The account context; throws outside `AuthProvider`. */
export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("AuthProvider is missing.");
  return value;
}

/** The account context for tests and for wrappers that provide a fixed value. */
export const AuthContextProvider = AuthContext.Provider;

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/** The session record as the front end uses it, or null when it has no usable user. */
export function readSession(data: unknown): AccountSession | null {
  if (!isRecord(data) || !isRecord(data.user)) return null;
  const u = data.user;
  const id = text(u.id);
  if (id === null || id === "") return null;
  const createdAt = u.createdAt instanceof Date ? u.createdAt.toISOString() : text(u.createdAt);
  return {
    user: {
      id,
      name: text(u.name) ?? "",
      email: text(u.email) ?? "",
      emailVerified: u.emailVerified === true,
      firstName: text(u.firstName),
      lastName: text(u.lastName),
      createdAt,
    },
  };
}

const AUTH_ERRORS: Readonly<Record<string, string>> = {
  USER_ALREADY_EXISTS: "An account already exists for this email. Sign in, or choose Forgot password to set a new password.",
  USER_ALREADY_EXISTS_USE_ANOTHER_EMAIL:
    "An account already exists for this email. Sign in, or choose Forgot password to set a new password.",
  INVALID_EMAIL_OR_PASSWORD: "That email and password don't match. Check them and retry, or choose Forgot password.",
  INVALID_EMAIL: "That email address doesn't look right. Check it and retry.",
  PASSWORD_TOO_SHORT: "Use a password of at least 8 characters.",
  PASSWORD_TOO_LONG: "That password is too long. Choose a shorter one.",
  INVALID_OTP: "That code isn't right. Check the newest email from Olvarn and retry.",
  OTP_EXPIRED: "That code has expired. Choose Resend code for a new one.",
  TOO_MANY_ATTEMPTS: "Too many wrong codes. Choose Resend code for a new one.",
};

/** The sentence for a sign-in client error: the known code's, a rate limit's, the error's own, else `fallback`. */
export function authErrorText(error: AuthClientError | null | undefined, fallback: string): string {
  if (!error) return fallback;
  if (error.code && Object.hasOwn(AUTH_ERRORS, error.code)) return AUTH_ERRORS[error.code] as string;
  if (error.status === 429) return "Too many tries. Wait a minute, then try again.";
  if (typeof error.message === "string" && error.message.trim() !== "") return error.message;
  return fallback;
}

/** Work to forget when the account ends (conversation and teleprompter memory), registered by those stores. */
const accountResets = new Set<() => void>();
export function onAccountReset(reset: () => void): () => void {
  accountResets.add(reset);
  return () => accountResets.delete(reset);
}
export function resetAccountMemory(): void {
  for (const reset of accountResets) reset();
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const hook = authClient.useSession();
  const session = useMemo(() => readSession(hook.data), [hook.data]);
  const [settled, setSettled] = useState(false);
  const [offline, setOffline] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [actionErrorCount, setActionErrorCount] = useState(0);
  const fail = useCallback((sentence: string) => {
    setActionError(sentence);
    setActionErrorCount((n) => n + 1);
  }, []);
  const [signingIn, setSigningIn] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const refetchRef = useRef(hook.refetch);
  refetchRef.current = hook.refetch;

  useEffect(() => {
    if (!hook.isPending) setSettled(true);
  }, [hook.isPending]);

  const retry = useCallback(async () => {
    await refetchRef.current();
  }, []);

  // Offline: look again when the browser is back online and every 30 s; a session ends offline.
  useEffect(() => {
    if (!offline) return;
    const again = () => void refetchRef.current();
    window.addEventListener("online", again);
    const timer = window.setInterval(again, OFFLINE_RECHECK_MS);
    return () => {
      window.removeEventListener("online", again);
      window.clearInterval(timer);
    };
  }, [offline]);

  useEffect(() => {
    if (session === null) return;
    setOffline(false);
    clearStartIn();
  }, [session]);

  useDesktopEvent<unknown>(
    "vyr:auth-completed",
    (payload) => {
      setSigningIn(false);
      const success = isRecord(payload) && payload.success === true;
      if (!success) {
        const message = isRecord(payload) ? text(payload.message) : null;
        fail(message !== null && message.trim() !== "" ? message : SIGN_IN_FAILED);
        return;
      }
      setActionError(null);
      refetchRef.current().then(
        (result: unknown) => {
          if (isRecord(result) && result.error) fail("Signed in, but could not load your session. Please retry.");
        },
        () => fail("Signed in, but could not load your session. Please retry."),
      );
    },
    () => fail("Desktop sign-in callbacks could not be initialized. Restart Olvarn."),
  );

  const cancelSignIn = useCallback(async () => {
    if (isDesktop()) {
      try {
        await invoke("cancel_desktop_sign_in");
      } catch {
        fail("Could not cancel sign-in. Restart Olvarn before trying again.");
      }
    }
    setSigningIn(false);
  }, [fail]);

  const signingInRef = useRef(false);
  signingInRef.current = signingIn;

  const signIn = useCallback(async () => {
    if (signingInRef.current) return;
    signingInRef.current = true;
    setSigningIn(true);
    setActionError(null);
    try {
      const origin = window.location.origin;
      const result = await authClient.signIn.social({
        provider: "google",
        callbackURL: `${origin}/dashboard`,
        errorCallbackURL: `${origin}/welcome?error=oauth`,
        ...(isDesktop() ? { disableRedirect: true } : {}),
      });
      if (result.error) throw new Error(result.error.message || "Google sign-in is unavailable.");
      if (!isDesktop()) setSigningIn(false);
    } catch (error) {
      const message = rejectionText(error);
      fail(message && message.trim() !== "" ? message : "Could not start Google sign-in. Check the auth server and try again.");
      setSigningIn(false);
    }
  }, [fail]);

  useEffect(() => {
    if (!signingIn) return;
    const timer = window.setTimeout(() => {
      void cancelSignIn().then(() => fail(SIGN_IN_TIMED_OUT));
    }, SIGN_IN_WINDOW_MS);
    return () => window.clearTimeout(timer);
  }, [signingIn, cancelSignIn, fail]);

  const signOut = useCallback(async () => {
    setSigningOut(true);
    setActionError(null);
    try {
      const result = await authClient.signOut();
      if (result.error) throw new Error(result.error.message || "Could not sign out.");
      resetAccountMemory();
      await refetchRef.current();
    } catch (error) {
      const message = rejectionText(error);
      fail(message && message.trim() !== "" ? message : "Could not sign out. Check your connection and retry.");
    } finally {
      setSigningOut(false);
    }
  }, [fail]);

  const loading = !settled && hook.isPending;
  // The native side's own sentence says what is wrong on this computer (a keyring that is locked
  // or missing); the general one is for a check that failed without one.
  const sessionError = session === null && hook.error ? (sessionRefusalText() ?? SESSION_ERROR) : null;

  // While the keyring's unlock prompt waits for the person, look again until the answer is in; one
  // check at a time, since each waits on the same prompt.
  const awaitingUnlock = sessionError === KEYRING_AWAITING_UNLOCK;
  useEffect(() => {
    if (!awaitingUnlock) return;
    let checking = false;
    const timer = window.setInterval(() => {
      if (checking) return;
      checking = true;
      refetchRef.current().finally(() => {
        checking = false;
      });
    }, UNLOCK_RECHECK_MS);
    return () => window.clearInterval(timer);
  }, [awaitingUnlock]);

  const value = useMemo<AuthContextValue>(
    () => ({
      session,
      loading,
      sessionError,
      offline,
      goOffline: () => setOffline(true),
      actionError,
      actionErrorCount,
      signingIn,
      signingOut,
      retry,
      signIn,
      signOut,
      cancelSignIn,
    }),
    [session, loading, sessionError, offline, actionError, actionErrorCount, signingIn, signingOut, retry, signIn, signOut, cancelSignIn],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
