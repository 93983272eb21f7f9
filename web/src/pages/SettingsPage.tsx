import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { Link, useNavigate } from "react-router";
import { ShortcutEditor } from "../components/ShortcutEditor";
import { UpdatePanel } from "../components/UpdateViews";
import { ApiError, requestJson } from "../lib/api";
import { resetAccountMemory, useAuth } from "../lib/auth";
import { frameworkFilteredMessage, invoke, isDesktop, plainMessage } from "../lib/bridge";
import {
  readSaveMeetings, readTheme, readTranscriptWindow, TRANSCRIPT_WINDOW_CHOICES, writeSaveMeetings, writeTheme,
  writeTranscriptWindow, type ThemeChoice, type TranscriptWindowSeconds,
} from "../lib/storage";
import { applyStoredTheme } from "../lib/theme";
import { isRecord } from "../lib/validators";

export const NAME_RULE = "Enter a first and last name, each under 81 characters.";

const SECTIONS = [
  { id: "profile", title: "Profile", signedIn: true },
  { id: "appearance", title: "Appearance", signedIn: false },
  { id: "keybindings", title: "Keybindings", signedIn: false },
  { id: "sessions", title: "Sessions", signedIn: true },
  { id: "storage", title: "Notes and scripts", signedIn: false },
  { id: "privacy", title: "Privacy and account", signedIn: true },
  { id: "about", title: "About", signedIn: false },
] as const;

/** "Last 30 sec", "Last 2 min". */
export function transcriptWindowLabel(seconds: number): string {
  return seconds >= 60 && seconds % 60 === 0 ? `Last ${seconds / 60} min` : `Last ${seconds} sec`;
}

function Section({ id, title, lead, status, children }: { id: string; title: string; lead: string; status?: string; children: ReactNode }) {
  return (
    <section id={id} aria-labelledby={`${id}-title`} className="settings-section">
      <h2 id={`${id}-title`}>{title}</h2>
      <p>{lead}</p>
      {children}
      <p role="status" className="status-line">{status ?? ""}</p>
    </section>
  );
}

function ProfileSection() {
  const { session, retry } = useAuth();
  const user = session?.user;
  const [first, setFirst] = useState(user?.firstName ?? "");
  const [last, setLast] = useState(user?.lastName ?? "");
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState("");
  if (!user) return null;
  const unchanged = first.trim() === (user.firstName ?? "") && last.trim() === (user.lastName ?? "");
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const firstName = first.trim();
    const lastName = last.trim();
    if (firstName === "" || lastName === "" || firstName.length > 80 || lastName.length > 80) {
      setStatus(NAME_RULE);
      return;
    }
    setSaving(true);
    try {
      await requestJson("PATCH", "/me", { firstName, lastName }, () => "Could not save your name. Please retry.");
      await retry();
      setStatus("Name saved.");
    } catch (error) {
      setStatus(plainMessage(error, "Could not save your name."));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Section id="profile" title="Profile" lead="Your name appears across Olvarn." status={status}>
      <form onSubmit={(e) => void submit(e)}>
        <label>First name<input name="firstName" maxLength={80} required value={first} onChange={(e) => setFirst(e.target.value)} /></label>
        <label>Last name<input name="lastName" maxLength={80} required value={last} onChange={(e) => setLast(e.target.value)} /></label>
        <label>Email<input name="email" readOnly value={user.email} /></label>
        <button type="submit" disabled={saving || unchanged}>{saving ? "Saving…" : "Save name"}</button>
      </form>
    </Section>
  );
}

function AppearanceSection() {
  const [theme, setTheme] = useState<ThemeChoice>(readTheme);
  const choose = (next: ThemeChoice) => {
    writeTheme(next);
    setTheme(next);
    applyStoredTheme();
  };
  return (
    <Section id="appearance" title="Appearance" lead="Choose the look of Olvarn's full pages. The meeting overlay stays dark.">
      <fieldset>
        <legend>Theme</legend>
        {(["light", "dark", "system"] as const).map((t) => (
          <label key={t}>
            <input type="radio" name="theme" value={t} checked={theme === t} onChange={() => choose(t)} />
            {t === "light" ? "Light" : t === "dark" ? "Dark" : "System"}
          </label>
        ))}
      </fieldset>
    </Section>
  );
}

function KeybindingsSection() {
  return (
    <Section id="keybindings" title="Keybindings" lead="Set two or three keys in individual slots, or hold the combination once. Saved on this device.">
      <p>
        Focus: in-window shortcuts accept any two or three keys while Olvarn is focused, and combinations of plain keys pause
        while you type. The nine desktop actions need Ctrl, Alt, or Meta plus one final key. Meta is the Windows key.
      </p>
      <ShortcutEditor />
    </Section>
  );
}

function SessionsSection({ userId }: { userId: string }) {
  const [save, setSave] = useState(() => readSaveMeetings(userId));
  const [mode, setMode] = useState<"off" | "assist" | "auto">("assist");
  const [modeReady, setModeReady] = useState(false);
  const [windowSeconds, setWindowSeconds] = useState<TranscriptWindowSeconds>(readTranscriptWindow);
  const [status, setStatus] = useState("");
  useEffect(() => {
    if (!isDesktop()) return;
    invoke("get_vyr_preference").then(
      (v) => {
        const m = isRecord(v) ? v.mode : v;
        if (m === "off" || m === "assist" || m === "auto") setMode(m);
        setModeReady(true);
      },
      () => setModeReady(true),
    );
  }, []);
  const chooseMode = (next: "off" | "assist" | "auto") => {
    invoke("set_vyr_mode", { mode: next }).then(
      () => {
        setMode(next);
        setStatus("Question detection saved.");
      },
      (reason: unknown) => setStatus(frameworkFilteredMessage(reason, "Could not save question detection. Please retry.")),
    );
  };
  return (
    <Section id="sessions" title="Sessions" lead="Defaults for the next meeting." status={status}>
      <label className="switch">
        <input type="checkbox" role="switch" checked={save} onChange={(e) => {
          setSave(e.target.checked);
          writeSaveMeetings(userId, e.target.checked);
        }} />
        Save to Meetings
      </label>
      <p className="field__help">Remember this choice in the Start session dialog.</p>
      <fieldset disabled={!isDesktop() || !modeReady}>
        <legend>Question detection</legend>
        <p className="field__help">Applies when you use Olvarn without a custom agent.</p>
        {(["off", "assist", "auto"] as const).map((m) => (
          <label key={m}>
            <input type="radio" name="detection" value={m} checked={mode === m} onChange={() => chooseMode(m)} />
            {m === "off" ? "Off" : m === "assist" ? "Assist" : "Auto"}
          </label>
        ))}
      </fieldset>
      <label>
        Transcript to send
        <select value={windowSeconds} onChange={(e) => {
          const seconds = Number(e.target.value) as TranscriptWindowSeconds;
          writeTranscriptWindow(seconds);
          setWindowSeconds(seconds);
          setStatus("Transcript to send saved.");
        }}>
          {TRANSCRIPT_WINDOW_CHOICES.map((s) => <option key={s} value={s}>{transcriptWindowLabel(s)}</option>)}
        </select>
      </label>
      <p className="field__help">The starting duration for Send transcript without a custom agent. Change it during a session from the toolbar.</p>
      <p>Agent and audio source</p>
      <p className="field__help">Choose an agent and what Olvarn hears when you start a session. Audio source resets to all system audio for each meeting.</p>
      <Link to="/agents">Manage agents</Link>
    </Section>
  );
}

interface FolderStatus {
  path: string;
  custom: boolean;
  available: boolean;
}

function readFolders(v: unknown): Record<"notes" | "scripts", FolderStatus> | null {
  if (!isRecord(v)) return null;
  const one = (f: unknown): FolderStatus | null =>
    isRecord(f) && typeof f.path === "string" ? { path: f.path, custom: f.custom === true, available: f.available !== false } : null;
  const notes = one(v.notes);
  const scripts = one(v.scripts);
  return notes && scripts ? { notes, scripts } : null;
}

function StorageSection() {
  const [folders, setFolders] = useState<Record<"notes" | "scripts", FolderStatus> | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  useEffect(() => {
    if (!isDesktop()) return;
    invoke("library_folders").then(
      (v) => {
        const f = readFolders(v);
        if (f) setFolders(f);
        else setReadError("Could not read the library folders. Please retry.");
      },
      (reason: unknown) => setReadError(frameworkFilteredMessage(reason, "Could not read the library folders. Please retry.")),
    );
  }, []);
  const act = (command: string, kind: "notes" | "scripts", label: string, done: string) => {
    setBusy(true);
    invoke(command, { kind })
      .then(
        (v) => {
          if (v === null) return; // the picker was closed
          const f = readFolders(v);
          if (f) setFolders(f);
          setStatus(done.replace("{label}", label));
        },
        (reason: unknown) => setStatus(frameworkFilteredMessage(reason, "Could not change the folder. Please retry.")),
      )
      .finally(() => setBusy(false));
  };
  const rows: ["notes" | "scripts", string, string][] = [
    ["notes", "Manual notes folder", "Documents\\Olvarn\\Notes"],
    ["scripts", "Scripts folder", "Documents\\Olvarn\\Scripts"],
  ];
  return (
    <Section id="storage" title="Notes and scripts" lead="Where TeleVyr keeps your Markdown files on this computer." status={status}>
      <p>They are plain Markdown files. They work offline, and nothing in them leaves this computer. Changing a folder doesn't move the files: they stay where they are.</p>
      {!isDesktop() && <p>Notes and scripts are files on your computer, so they are set up in the Olvarn desktop app.</p>}
      {rows.map(([kind, label, webDefault]) => {
        const f = folders?.[kind];
        const shown = !isDesktop() ? webDefault : f ? f.path : readError ?? "Finding the folder…";
        return (
          <div key={kind} className="settings-row">
            <span>{label}</span>
            <code>{shown}</code>
            {f && !f.available && <p>This folder can't be found. Choose another folder or use the default.</p>}
            <button type="button" disabled={busy || !isDesktop()} onClick={() => act("library_choose_folder", kind, label, "{label} saved.")}>Change folder</button>
            {f?.custom && (
              <button type="button" disabled={busy || !isDesktop()} onClick={() => act("library_reset_folder", kind, label, "{label} is the default again.")}>Use default</button>
            )}
          </div>
        );
      })}
    </Section>
  );
}

function PrivacySection() {
  const { signOut, signingOut, retry } = useAuth();
  const navigate = useNavigate();
  const [formOpen, setFormOpen] = useState(false);
  const [sent, setSent] = useState(false);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");

  const requestCode = async () => {
    setBusy(true);
    try {
      await requestJson("POST", "/me/deletion-code", {}, (_status, reason) =>
        reason === "subscription-active"
          ? "Cancel your paid subscription in Plan and usage, then wait until paid access ends before deleting your account."
          : reason === "cooldown"
            ? "Wait a minute before requesting another code."
            : "Could not send the deletion code. Please retry.",
      );
      setSent(true);
      setFormOpen(true);
      setStatus("Check your account email for a six-digit deletion code.");
    } catch (error) {
      setStatus(plainMessage(error, "Could not send the code."));
    } finally {
      setBusy(false);
    }
  };

  const confirm = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    const refused = (reason: string | null) =>
      reason === "subscription-active" ? "Paid access has not ended yet. Open Plan and usage to cancel it." : "The code is invalid or expired.";
    try {
      if (isDesktop()) {
        let reply: unknown;
        try {
          reply = await invoke("delete_account", { code });
        } catch (reason) {
          throw new Error(frameworkFilteredMessage(reason, "Could not delete your account."));
        }
        const replyStatus = isRecord(reply) && typeof reply.status === "number" ? reply.status : 500;
        if (replyStatus >= 300) {
          const body = isRecord(reply) && isRecord(reply.body) ? reply.body : null;
          throw new Error(refused(body && typeof body.reason === "string" ? body.reason : null));
        }
      } else {
        await requestJson("DELETE", "/me", { code }, (_s, reason) => refused(reason));
      }
      resetAccountMemory();
      await retry();
      navigate("/welcome", { replace: true });
    } catch (error) {
      setStatus(error instanceof ApiError || error instanceof Error ? plainMessage(error, "Could not delete your account.") : "Could not delete your account.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section id="privacy" title="Privacy and account" lead="Know what Olvarn keeps and what it shares." status={status}>
      <p>Unsaved sessions keep transcript, chat, and vyrs in memory only. Saved sessions appear in Meetings with notes and can be deleted there. When a session starts, Olvarn checks whether this desktop can keep it out of screen captures.</p>
      <div className="settings-row">
        <span>Saved meetings</span>
        <Link to="/meetings">Open Meetings</Link>
      </div>
      <div className="settings-row">
        <span>Sign out</span>
        <span className="field__help">End your session on this device.</span>
        <button type="button" disabled={signingOut} onClick={() => void signOut()}>{signingOut ? "Signing out…" : "Sign out"}</button>
      </div>
      <div className="settings-row">
        <span>Delete account</span>
        <span className="field__help">Your saved meetings, agents and knowledge bases are deleted. Notes and scripts stay on this computer. Paid access must end first.</span>
        <button type="button" disabled={busy} onClick={() => void requestCode()}>{sent ? "Resend deletion code" : "Delete account"}</button>
      </div>
      {formOpen && (
        <form onSubmit={(e) => void confirm(e)}>
          <label>
            Deletion code
            <input name="deletionCode" inputMode="numeric" pattern="[0-9]{6}" maxLength={6} required value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))} />
          </label>
          <button type="submit" disabled={busy || code.length !== 6}>Confirm permanent deletion</button>
          <button type="button" disabled={busy} onClick={() => {
            setFormOpen(false);
            setCode("");
            setStatus("");
          }}>Cancel</button>
        </form>
      )}
    </Section>
  );
}

function AboutSection() {
  return (
    <Section id="about" title="About" lead="Your version of Olvarn and its updates.">
      <UpdatePanel />
      <div className="settings-row">
        <span>Tutorials</span>
        <span className="field__help">Practice a session, make an agent or try TeleVyr again.</span>
        <Link to="/tutorials">Open Tutorials</Link>
      </div>
      <div className="settings-row">
        <span>Legal</span>
        <span className="field__help">How Olvarn handles your data, and the rules for using it.</span>
        <Link to="/terms">Terms of Service</Link> <Link to="/privacy">Privacy Policy</Link> <Link to="/refund-policy">Refund Policy</Link>
      </div>
    </Section>
  );
}

export function SettingsPage() {
  const { session } = useAuth();
  const signedIn = session !== null;
  const shown = SECTIONS.filter((s) => signedIn || !s.signedIn);
  return (
    <main className="page settings">
      <h1>Settings</h1>
      <nav aria-label="Settings sections">
        <ul>
          {shown.map((s) => <li key={s.id}><a href={`#${s.id}`} onClick={(e) => {
            e.preventDefault();
            document.getElementById(s.id)?.scrollIntoView();
          }}>{s.title}</a></li>)}
        </ul>
      </nav>
      {signedIn && <ProfileSection key={session.user.id} />}
      <AppearanceSection />
      <KeybindingsSection />
      {signedIn && <SessionsSection userId={session.user.id} />}
      <StorageSection />
      {signedIn && <PrivacySection />}
      <AboutSection />
    </main>
  );
}
