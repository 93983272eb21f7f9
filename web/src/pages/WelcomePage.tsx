import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link, Navigate, useNavigate } from "react-router";
import { MeetingLostNotice } from "../components/MeetingLostNotice";
import { PageMessage, type PageMessageValue } from "../components/PageMessage";
import { authErrorText, useAuth } from "../lib/auth";
import { authClient, emailStatus, type AuthClientError } from "../lib/authClient";
import { isDesktop } from "../lib/bridge";
import { readCheckoutIntent, readSignedInHere, writeSignedInHere, writeStartIn } from "../lib/storage";

type Mode = "auth" | "verify" | "forgot";

const ALREADY_EXISTS = authErrorText({ code: "USER_ALREADY_EXISTS" }, "");
const DETAILS_FALLBACK = "Something went wrong. Check your details and retry.";
const THROWN = "Something went wrong. Check your connection and retry.";
const CODE_FALLBACK = "That code didn't work. Choose Resend code and retry.";

/** The sign-in heading: a return is greeted only once the page knows this user has an account. */
export const SIGN_IN_FIRST = "Welcome to Olvarn";
export const SIGN_IN_AGAIN = "Welcome back";

const isAlreadyExists = (e: AuthClientError) =>
  e.code === "USER_ALREADY_EXISTS" || e.code === "USER_ALREADY_EXISTS_USE_ANOTHER_EMAIL";

export function WelcomePage() {
  const { session, retry, actionError, actionErrorCount } = useAuth();
  const navigate = useNavigate();
  const [mode, setMode] = useState<Mode>("auth");
  const [signUp, setSignUp] = useState(false);
  const [detailsStep, setDetailsStep] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [firstName, setFirstName] = useState("");
  const [lastName, setLastName] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [code, setCode] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<PageMessageValue | null>(null);
  const closeMessage = useCallback(() => setMessage(null), []);
  // The account's own failures, the browser sign-in's completion among them, show here as well:
  // this page is outside the app shell whose banner shows them elsewhere. Each failure once, the
  // same sentence again included.
  useEffect(() => {
    if (actionError !== null) setMessage({ tone: "error", text: actionError });
  }, [actionError, actionErrorCount]);
  // Known from an earlier sign-in on this computer, or learned on this page: an address that
  // already has an account, one waiting for its code, a password reset.
  const [knownAccount, setKnownAccount] = useState(readSignedInHere);
  const intent = readCheckoutIntent();
  useEffect(() => {
    if (session !== null) writeSignedInHere();
  }, [session]);

  if (session !== null) {
    if (!session.user.emailVerified) return <Navigate to="/verify-email" replace />;
    return <Navigate to={intent ? "/plan" : "/dashboard"} replace />;
  }

  const switchMode = (next: Mode, nextMessage: PageMessageValue | null = null) => {
    setMode(next);
    setCode("");
    setNewPassword("");
    setCodeSent(false);
    setMessage(nextMessage);
  };
  const toSignIn = (nextMessage: PageMessageValue | null) => {
    setKnownAccount(true);
    setSignUp(false);
    setDetailsStep(false);
    switchMode("auth", nextMessage);
  };
  const error = (text: string) => setMessage({ tone: "error", text });
  const trimmedEmail = email.trim();

  const run = async (step: () => Promise<void>, thrown = THROWN) => {
    setBusy(true);
    try {
      await step();
    } catch {
      error(thrown);
    } finally {
      setBusy(false);
    }
  };

  const submitAuth = async () => {
    if (signUp && detailsStep) {
      if (password !== confirm) {
        error("The passwords don't match. Type the same password in both fields.");
        return;
      }
      const result = await authClient.signUp.email({
        email: trimmedEmail,
        password,
        name: `${firstName.trim()} ${lastName.trim()}`,
        firstName: firstName.trim(),
        lastName: lastName.trim(),
      });
      if (result.error) {
        if (isAlreadyExists(result.error)) toSignIn({ tone: "error", text: ALREADY_EXISTS });
        else error(authErrorText(result.error, DETAILS_FALLBACK));
        return;
      }
      switchMode("verify", { tone: "success", text: "Account created. Enter the code we emailed you." });
      return;
    }
    if (signUp) {
      const status = await emailStatus(trimmedEmail);
      if ("error" in status) {
        error(authErrorText(status.error, "Could not check this email. Check your connection and retry."));
        return;
      }
      if (status.exists) {
        toSignIn({ tone: "error", text: ALREADY_EXISTS });
        return;
      }
      setDetailsStep(true);
      setMessage(null);
      return;
    }
    const result = await authClient.signIn.email({ email: trimmedEmail, password, rememberMe: true });
    if (result.error) {
      if (result.error.status === 403) {
        setKnownAccount(true);
        switchMode("verify");
      }
      else error(authErrorText(result.error, DETAILS_FALLBACK));
    }
  };

  const submitVerify = async () => {
    const verified = await authClient.emailOtp.verifyEmail({ email: trimmedEmail, otp: code });
    if (verified.error) {
      error(authErrorText(verified.error, CODE_FALLBACK));
      return;
    }
    const signedIn = await authClient.signIn.email({ email: trimmedEmail, password, rememberMe: true });
    if (signedIn.error) {
      if (signedIn.error.status === 429) {
        toSignIn({ tone: "info", text: "Your email is verified. Wait a minute, then sign in." });
      } else {
        setPassword("");
        toSignIn({
          tone: "info",
          text: "Your email is verified. Sign in with this account's password, or choose Forgot password to set a new one.",
        });
      }
      return;
    }
    await retry();
    navigate(readCheckoutIntent() ? "/plan" : "/dashboard", { replace: true });
  };

  const resend = async () => {
    setBusy(true);
    try {
      const result =
        mode === "verify"
          ? await authClient.emailOtp.sendVerificationOtp({ email: trimmedEmail, type: "email-verification" })
          : await authClient.emailOtp.requestPasswordReset({ email: trimmedEmail });
      if (result.error) {
        error(authErrorText(result.error, "Could not send a code. Wait a minute and retry."));
        return;
      }
      setCodeSent(true);
      setMessage({ tone: "success", text: "If this address can receive a code, check its inbox." });
    } catch {
      error("Could not send a code. Check your connection and retry.");
    } finally {
      setBusy(false);
    }
  };

  const submitForgot = async () => {
    if (!codeSent) {
      setBusy(false);
      await resend();
      return;
    }
    const result = await authClient.emailOtp.resetPassword({ email: trimmedEmail, otp: code, password: newPassword });
    if (result.error) {
      error(authErrorText(result.error, CODE_FALLBACK));
      return;
    }
    setPassword("");
    setKnownAccount(true);
    switchMode("auth", { tone: "success", text: "Password changed. Sign in with your new password." });
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (mode === "forgot" && !codeSent) {
      void resend();
      return;
    }
    void run(mode === "auth" ? submitAuth : mode === "verify" ? submitVerify : submitForgot);
  };

  const heading =
    mode === "verify" ? "Verify your email" : mode === "forgot" ? "Reset your password" : signUp ? "Create your account" : knownAccount ? SIGN_IN_AGAIN : SIGN_IN_FIRST;
  const lead =
    mode === "verify"
      ? `Enter the six-digit code sent to ${trimmedEmail}.`
      : mode === "forgot"
        ? "We’ll send a code to your account email so you can choose a new password."
        : intent
          ? signUp
            ? "Create an account, then continue to checkout."
            : "Sign in, then continue to checkout."
          : signUp
            ? "Start turning every conversation into action."
            : "Sign in to see your sessions, notes, and action items.";
  const submitLabel = busy
    ? "Please wait…"
    : mode === "verify"
      ? "Verify and continue"
      : mode === "forgot"
        ? codeSent
          ? "Set new password"
          : "Send reset code"
        : signUp
          ? detailsStep
            ? "Create account"
            : "Continue"
          : "Sign in";

  const codeField = (
    <label>
      Email code
      <input
        name="code"
        inputMode="numeric"
        autoComplete="one-time-code"
        pattern="[0-9]{6}"
        maxLength={6}
        required
        value={code}
        onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))}
      />
    </label>
  );

  return (
    <main className="welcome">
      <div className="welcome__brand">
        <img className="welcome__mark" src="/brand/app-icon.png" alt="" width={44} height={44} />
        <img className="welcome__wordmark welcome__wordmark--light" src="/brand/wordmark.png" alt="Olvarn" width={113} height={30} />
        <img className="welcome__wordmark welcome__wordmark--dark" src="/brand/wordmark-light.png" alt="Olvarn" width={113} height={30} />
      </div>
      <div className="welcome__card">
        <div className="welcome__intro">
          <h1>{heading}</h1>
          <p className="welcome__lead">{lead}</p>
        </div>
        <MeetingLostNotice />
        <PageMessage message={message} onClose={closeMessage} />
        <form onSubmit={onSubmit} className="welcome__form">
          <label>
            Email
            <input
              name="email"
              type="email"
              autoComplete="email"
              required
              // A reset asks for its address here until the code is sent; the code is then for that address.
              readOnly={(signUp && detailsStep) || mode === "verify" || (mode === "forgot" && codeSent)}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          {mode === "auth" && signUp && detailsStep && (
            <>
              <button type="button" className="button--link" onClick={() => setDetailsStep(false)}>
                Change email
              </button>
              <div className="welcome__names">
                <label>
                  First name
                  <input name="firstName" required autoComplete="given-name" value={firstName} onChange={(e) => setFirstName(e.target.value)} />
                </label>
                <label>
                  Last name
                  <input name="lastName" required autoComplete="family-name" value={lastName} onChange={(e) => setLastName(e.target.value)} />
                </label>
              </div>
            </>
          )}
          {mode === "auth" && (!signUp || detailsStep) && (
            <>
              <div className="password-field">
                <label>
                  Password
                  <input
                    name="password"
                    type={showPassword ? "text" : "password"}
                    autoComplete={signUp ? "new-password" : "current-password"}
                    minLength={signUp ? 8 : undefined}
                    required
                    value={password}
                    onChange={(e) => setPassword(e.target.value)}
                  />
                </label>
                <button type="button" className="button--link password-field__toggle" onClick={() => setShowPassword((s) => !s)}>
                  {showPassword ? "Hide" : "Show"}
                </button>
              </div>
              {signUp && (
                <label>
                  Confirm password
                  <input
                    name="confirm"
                    type={showPassword ? "text" : "password"}
                    autoComplete="new-password"
                    required
                    value={confirm}
                    onChange={(e) => setConfirm(e.target.value)}
                  />
                </label>
              )}
              {!signUp && (
                <button type="button" className="button--link" onClick={() => switchMode("forgot")}>
                  Forgot password?
                </button>
              )}
            </>
          )}
          {mode === "verify" && codeField}
          {mode === "forgot" && codeSent && (
            <>
              {codeField}
              <label>
                New password
                <input
                  name="newPassword"
                  type="password"
                  autoComplete="new-password"
                  minLength={8}
                  required
                  value={newPassword}
                  onChange={(e) => setNewPassword(e.target.value)}
                />
              </label>
            </>
          )}
          <button type="submit" className="button--primary button--large" disabled={busy}>
            {submitLabel}
          </button>
          {(mode === "verify" || (mode === "forgot" && codeSent)) && (
            <button type="button" disabled={busy} onClick={() => void resend()}>
              Resend code
            </button>
          )}
          {mode !== "auth" && (
            <button type="button" className="button--link welcome__back" onClick={() => toSignIn(null)}>
              Back to sign in
            </button>
          )}
        </form>
      </div>
      {mode === "auth" && (
        <p className="welcome__switch">
          {signUp ? "Already have an account?" : "New to Olvarn?"}{" "}
          <button
            type="button"
            className="button--link"
            onClick={() => {
              setSignUp((s) => !s);
              setDetailsStep(false);
              switchMode("auth");
            }}
          >
            {signUp ? "Sign in" : "Create an account"}
          </button>
        </p>
      )}
      {isDesktop() && (
        <p className="welcome__offline">
          Only need notes and a teleprompter?{" "}
          <button
            type="button"
            className="button--link"
            onClick={() => {
              writeStartIn();
              navigate("/notes");
            }}
          >
            Use TeleVyr without an account
          </button>
        </p>
      )}
      <p className="welcome__legal">
        <Link to="/terms">Terms of Service</Link> · <Link to="/privacy">Privacy Policy</Link>
      </p>
    </main>
  );
}
