import { useCallback, useState, type FormEvent } from "react";
import { Navigate, useNavigate } from "react-router";
import { PageMessage, type PageMessageValue } from "../components/PageMessage";
import { authErrorText, useAuth } from "../lib/auth";
import { authClient } from "../lib/authClient";

export function VerifyEmailPage() {
  const { session, retry, signOut, signingOut } = useAuth();
  const navigate = useNavigate();
  const [code, setCode] = useState("");
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<PageMessageValue | null>(null);
  const close = useCallback(() => setMessage(null), []);

  if (session === null) return <Navigate to="/welcome" replace />;
  if (session.user.emailVerified) return <Navigate to="/dashboard" replace />;
  const email = session.user.email;

  const send = async () => {
    setBusy(true);
    try {
      const result = await authClient.emailOtp.sendVerificationOtp({ email, type: "email-verification" });
      if (result.error) {
        setMessage({ tone: "error", text: authErrorText(result.error, "Could not send a code. Wait a minute and retry.") });
        return;
      }
      setSent(true);
      setCode("");
      setMessage({ tone: "success", text: "Check your inbox for a new code." });
    } catch {
      setMessage({ tone: "error", text: "Could not send a code. Check your connection and retry." });
    } finally {
      setBusy(false);
    }
  };

  const verify = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      const result = await authClient.emailOtp.verifyEmail({ email, otp: code });
      if (result.error) {
        setMessage({ tone: "error", text: authErrorText(result.error, "That code didn't work. Choose Resend code and retry.") });
        return;
      }
      await retry();
      navigate("/dashboard", { replace: true });
    } catch {
      setMessage({ tone: "error", text: "Could not verify your email. Check your connection and retry." });
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="welcome">
      <div className="welcome__brand">
        <img className="welcome__mark" src="/brand/app-icon.png" alt="" width={44} height={44} />
        <img className="welcome__wordmark welcome__wordmark--light" src="/brand/wordmark.png" alt="Olvarn" width={113} height={30} />
        <img className="welcome__wordmark welcome__wordmark--dark" src="/brand/wordmark-light.png" alt="Olvarn" width={113} height={30} />
      </div>
      <div className="welcome__card">
      <div className="welcome__intro">
        <h1>Verify your email</h1>
        <p className="welcome__lead">{sent ? `Enter the code sent to ${email} to continue.` : `Send a code to ${email} to continue.`}</p>
      </div>
      <PageMessage message={message} onClose={close} />
      <form onSubmit={(e) => void verify(e)} className="welcome__form">
        <label>
          Email code
          <input
            name="code"
            inputMode="numeric"
            pattern="[0-9]{6}"
            maxLength={6}
            required
            value={code}
            onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))}
          />
        </label>
        <button type="submit" className="button--primary button--large" disabled={busy}>
          Verify email
        </button>
        <button type="button" disabled={busy} onClick={() => void send()}>
          {sent ? "Resend code" : "Send code"}
        </button>
        <button type="button" className="button--link welcome__back" disabled={busy || signingOut} onClick={() => void signOut()}>
          Sign out
        </button>
      </form>
      </div>
    </main>
  );
}
