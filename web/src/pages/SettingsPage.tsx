import { Monitor, Moon, Sun } from "lucide-react";
import { useEffect, useId, useState, type FormEvent, type ReactNode } from "react";
import { Link, useNavigate } from "react-router";
import { ShortcutEditor } from "../components/ShortcutEditor";
import { UpdatePanel } from "../components/UpdateViews";
import { isDetectionMode, type DetectionMode } from "../lib/agents";
import { ApiError, requestJson } from "../lib/api";
import { resetAccountMemory, useAuth } from "../lib/auth";
import { frameworkFilteredMessage, invoke, isDesktop, plainMessage } from "../lib/bridge";
import {
  readSaveMeetings, readTheme, readTranscriptWindow, TRANSCRIPT_WINDOW_CHOICES, writeSaveMeetings, writeTheme,
  writeTranscriptWindow, type ThemeChoice, type TranscriptWindowSeconds,
} from "../lib/storage";
import { applyStoredTheme } from "../lib/theme";
import { keysOtherProgramsLoseText, loadBindings, onBindingsChanged } from "../lib/shortcuts";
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
      <p className="settings-section__lead">{lead}</p>
      {children}
      <p role="status" className="status-line">{status ?? ""}</p>
    </section>
  );
}

/**
 * One setting: its name and help on the left, its controls on the right. With `control` the name
 * labels that control; with `group` it names the radio group the controls are.
 */
function SettingRow({ name, help, control, group, children, extra }: { name: string; help?: ReactNode; control?: string; group?: boolean; children?: ReactNode; extra?: ReactNode }) {
  const id = useId();
  return (
    <div className="settings-row">
      <div className="settings-row__text">
        {control ? (
          <label htmlFor={control} className="settings-row__name">{name}</label>
        ) : (
          <span id={id} className="settings-row__name">{name}</span>
        )}
        {help && <span className="field__help">{help}</span>}
      </div>
      {group ? (
        <div role="radiogroup" aria-labelledby={id} className="segmented">{children}</div>
      ) : (
        <div className="settings-row__actions">{children}</div>
      )}
      {extra}
    </div>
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
      <form onSubmit={(e) => void submit(e)} className="profile-form">
        <div className="profile-form__names">
          <label>First name<input name="firstName" maxLength={80} required value={first} onChange={(e) => setFirst(e.target.value)} /></label>
          <label>Last name<input name="lastName" maxLength={80} required value={last} onChange={(e) => setLast(e.target.value)} /></label>
        </div>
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
      <SettingRow name="Theme" group>
        {(["light", "dark", "system"] as const).map((t) => {
          const Icon = t === "light" ? Sun : t === "dark" ? Moon : Monitor;
          return (
            <label key={t}>
              <input type="radio" name="theme" value={t} checked={theme === t} onChange={() => choose(t)} />
              <Icon className="icon" size={14} aria-hidden="true" focusable="false" />
              {t === "light" ? "Light" : t === "dark" ? "Dark" : "System"}
            </label>
          );
        })}
      </SettingRow>
    </Section>
  );
}

function KeybindingsSection() {
  const [bindings, setBindings] = useState(loadBindings);
  useEffect(() => onBindingsChanged(setBindings), []);
  const lost = keysOtherProgramsLoseText(bindings);
  return (
    <Section id="keybindings" title="Keybindings" lead="Set two or three keys in individual slots, or hold the combination once. Saved on this device.">
      <p className="field__help">
        Focus: in-window shortcuts accept any two or three keys while Olvarn is focused, and combinations of plain keys pause
        while you type. The nine desktop actions need Ctrl, Alt, or Meta plus one final key. Meta is the Super key.
      </p>
      <p className="field__help">
        The desktop actions work from any program while a session runs, so no other program gets their keys then.
        {lost !== null && ` ${lost} Change them below to give them back.`}
      </p>
      <ShortcutEditor />
    </Section>
  );
}

function SessionsSection({ userId }: { userId: string }) {
  const [save, setSave] = useState(() => readSaveMeetings(userId));
  const [mode, setMode] = useState<DetectionMode>("assist");
  const [modeReady, setModeReady] = useState(false);
  const [windowSeconds, setWindowSeconds] = useState<TranscriptWindowSeconds>(readTranscriptWindow);
  const [status, setStatus] = useState("");
  useEffect(() => {
    if (!isDesktop()) return;
    invoke("get_vyr_preference").then(
      (v) => {
        const m = isRecord(v) ? v.mode : v;
        if (isDetectionMode(m)) setMode(m);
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
      <SettingRow name="Save to Meetings" control="settings-save-meetings" help="Remember this choice in the Start session dialog.">
        <input id="settings-save-meetings" type="checkbox" role="switch" checked={save} onChange={(e) => {
          setSave(e.target.checked);
          writeSaveMeetings(userId, e.target.checked);
        }} />
      </SettingRow>
      <SettingRow name="Question detection" help="Applies when you use Olvarn without a custom agent." group>
        {(["off", "assist", "auto"] as const).map((m) => (
          <label key={m}>
            <input type="radio" name="detection" value={m} checked={mode === m} disabled={!isDesktop() || !modeReady} onChange={() => chooseMode(m)} />
            {m === "off" ? "Off" : m === "assist" ? "Assist" : "Auto"}
          </label>
        ))}
      </SettingRow>
      <SettingRow
        name="Transcript to send"
        control="settings-transcript-window"
        help="The starting duration for Send transcript without a custom agent. Change it during a session from the toolbar."
      >
        <select id="settings-transcript-window" value={windowSeconds} onChange={(e) => {
          const seconds = Number(e.target.value) as TranscriptWindowSeconds;
          writeTranscriptWindow(seconds);
          setWindowSeconds(seconds);
          setStatus("Transcript to send saved.");
        }}>
          {TRANSCRIPT_WINDOW_CHOICES.map((s) => <option key={s} value={s}>{transcriptWindowLabel(s)}</option>)}
        </select>
      </SettingRow>
      <SettingRow
        name="Agent and audio source"
        help="Choose an agent and what Olvarn hears when you start a session. Audio source resets to all system audio for each meeting."
      >
        <Link to="/agents" className="button">Manage agents</Link>
      </SettingRow>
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
  const act = (command: "library_choose_folder" | "library_reset_folder", kind: "notes" | "scripts", label: string, done: string) => {
    setBusy(true);
    invoke<"library_choose_folder" | "library_reset_folder">(command, { kind })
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
      <p className="field__help">They are plain Markdown files. They work offline, and nothing in them leaves this computer. Changing a folder doesn't move the files: they stay where they are.</p>
      {!isDesktop() && <p className="field__help">Notes and scripts are files on your computer, so they are set up in the Olvarn desktop app.</p>}
      {rows.map(([kind, label, webDefault]) => {
        const f = folders?.[kind];
        const shown = !isDesktop() ? webDefault : f ? f.path : readError ?? "Finding the folder…";
        return (
          <SettingRow
            key={kind}
            name={label}
            help={<code>{shown}</code>}
            extra={f && !f.available && <p role="alert" className="field__error">This folder can't be found. Choose another folder or use the default.</p>}
          >
            <button type="button" disabled={busy || !isDesktop()} onClick={() => act("library_choose_folder", kind, label, "{label} saved.")}>Change folder</button>
            {f?.custom && (
              <button type="button" disabled={busy || !isDesktop()} onClick={() => act("library_reset_folder", kind, label, "{label} is the default again.")}>Use default</button>
            )}
          </SettingRow>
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
      <p className="field__help">Unsaved sessions keep transcript, chat, and vyrs in memory only. Saved sessions appear in Meetings with notes and can be deleted there. When a session starts, Olvarn checks whether this desktop can keep it out of screen captures.</p>
      <SettingRow name="Saved meetings">
        <Link to="/meetings" className="button">Open Meetings</Link>
      </SettingRow>
      <SettingRow name="Sign out" help="End your session on this device.">
        <button type="button" disabled={signingOut} onClick={() => void signOut()}>{signingOut ? "Signing out…" : "Sign out"}</button>
      </SettingRow>
      <SettingRow name="Delete account" help="Your saved meetings, agents and knowledge bases are deleted. Notes and scripts stay on this computer. Paid access must end first.">
        <button type="button" className="button--danger" disabled={busy} onClick={() => void requestCode()}>{sent ? "Resend deletion code" : "Delete account"}</button>
      </SettingRow>
      {formOpen && (
        <form onSubmit={(e) => void confirm(e)} className="deletion-form">
          <label>
            Deletion code
            <input name="deletionCode" inputMode="numeric" pattern="[0-9]{6}" maxLength={6} required value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))} />
          </label>
          <div className="deletion-form__actions">
            <button type="submit" className="button--danger" disabled={busy || code.length !== 6}>Confirm permanent deletion</button>
            <button type="button" disabled={busy} onClick={() => {
              setFormOpen(false);
              setCode("");
              setStatus("");
            }}>Cancel</button>
          </div>
        </form>
      )}
    </Section>
  );
}

function AboutSection() {
  return (
    <Section id="about" title="About" lead="Your version of Olvarn and its updates.">
      <UpdatePanel />
      <SettingRow name="Tutorials" help="Practice a session, make an agent or try TeleVyr again.">
        <Link to="/tutorials" className="button">Open Tutorials</Link>
      </SettingRow>
      <SettingRow name="Legal" help="How Olvarn handles your data, and the rules for using it.">
        <Link to="/terms">Terms of Service</Link> <Link to="/privacy">Privacy Policy</Link> <Link to="/refund-policy">Refund Policy</Link>
      </SettingRow>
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
      <nav aria-label="Settings sections" className="settings-nav">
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
