import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type FormEvent } from "react";
import { Bold, Code, Heading, Italic, List, ListOrdered, Quote, Strikethrough, type LucideIcon } from "lucide-react";
import { Link } from "react-router";
import { isLineText, isMultilineText, normaliseLineEndings, requestJson, UNEXPECTED, UNREACHABLE, type MessageFor } from "../lib/api";
import { useAuth } from "../lib/auth";
import { base64Of, prepareImageBytes, takeFiles, TOO_MANY } from "../lib/feedbackImages";
import { editorMarkdown } from "../library/richMarkdown";
import { useUpdates } from "../lib/useUpdates";
import { isRecord } from "../lib/validators";

type Kind = "feature" | "bug" | "other";

// The formatting buttons over the details, each drawn as its icon and named by what it does.
const FORMATS: readonly { name: string; icon: LucideIcon; command: string; value?: string }[] = [
  { name: "Bold (Ctrl+B)", icon: Bold, command: "bold" },
  { name: "Italic (Ctrl+I)", icon: Italic, command: "italic" },
  { name: "Strikethrough", icon: Strikethrough, command: "strikeThrough" },
  { name: "Heading", icon: Heading, command: "formatBlock", value: "h3" },
  { name: "Bulleted list", icon: List, command: "insertUnorderedList" },
  { name: "Numbered list", icon: ListOrdered, command: "insertOrderedList" },
  { name: "Quote", icon: Quote, command: "formatBlock", value: "blockquote" },
  { name: "Code", icon: Code, command: "formatBlock", value: "pre" },
];

const KINDS: Record<Kind, { label: string; hint: string; title: string; details: string }> = {
  feature: { label: "Feature request", hint: "Something Olvarn should do", title: "For example: Export meeting notes to PDF", details: "What would you like Olvarn to do, and when would it help you?" },
  bug: { label: "Bug report", hint: "Something that isn't working", title: "For example: The transcript stops after a few minutes", details: "What happened, and what did you expect? The steps to see it again help a lot." },
  other: { label: "Something else", hint: "An idea, a question, a thank-you", title: "For example: A thought about vyrs", details: "Tell us anything: an idea, a question, what you love." },
};

export interface FeedbackImage {
  id: string;
  type: string;
  data: string;
  bytes: number;
  previewUrl: string;
  name: string;
}

export const feedbackMessage: MessageFor = (status, reason) => {
  if (status === 400) return "Something in this request can't be sent. Check the title, the details and the images, then send again.";
  if (status === 401) return "Sign in again to continue.";
  if (status === 413) return "These images are too large to send together. Remove one, or use a smaller screenshot.";
  if (status === 429) return reason === "feedback-limit" ? "You've sent a few requests this hour. Wait a little, then send this one. It's still here." : "Too many requests at once. Wait a moment and retry.";
  return UNREACHABLE;
};

/** The first problem of a feedback form and the field it concerns, or null when it can be sent. */
export function validateFeedback(title: string, details: string, contact: string): { message: string; field: "title" | "details" | "contact" } | null {
  const t = title.trim();
  if (t === "") return { message: "Give it a short title.", field: "title" };
  if (t.length > 120) return { message: "Keep the title to 120 characters.", field: "title" };
  if (!isLineText(t)) return { message: "Keep the title on one line.", field: "title" };
  if (details.trim() === "") return { message: "Add a few details: what you'd like, or what happened.", field: "details" };
  if (details.length > 10_000) return { message: "Keep the details to 10,000 characters.", field: "details" };
  if (!isMultilineText(details)) return { message: "Remove the special characters from the details.", field: "details" };
  const c = contact.trim();
  if (c !== "" && (c.length > 254 || /\s/.test(c) || !/^[^@]+@[^@]*[^@.]\.[^@.][^@]*$/.test(c) || c.split("@").length !== 2)) {
    return { message: "Check the email address, or leave it empty if you'd rather not hear back.", field: "contact" };
  }
  return null;
}

export default function FeedbackPage() {
  const { session } = useAuth();
  const { status: update } = useUpdates();
  const accountEmail = session?.user.email ?? "";
  const [kind, setKind] = useState<Kind>("feature");
  const [title, setTitle] = useState("");
  const [details, setDetails] = useState("");
  const [contact, setContact] = useState(accountEmail);
  const [images, setImages] = useState<FeedbackImage[]>([]);
  const [preparing, setPreparing] = useState(0);
  const [sending, setSending] = useState(false);
  const [status, setStatus] = useState("");
  const [sentTo, setSentTo] = useState<string | null | undefined>(undefined);
  const [dropping, setDropping] = useState(false);
  const editor = useRef<HTMLDivElement>(null);
  const titleField = useRef<HTMLInputElement>(null);
  const contactField = useRef<HTMLInputElement>(null);
  const imagesRef = useRef(images);
  imagesRef.current = images;
  const preparingRef = useRef(0);

  useEffect(() => () => imagesRef.current.forEach((i) => URL.revokeObjectURL(i.previewUrl)), []);

  const readEditor = () => setDetails(editor.current ? editorMarkdown(editor.current) : "");

  const addFiles = useCallback(async (files: File[]) => {
    const { take, refused } = takeFiles(files, imagesRef.current.length, preparingRef.current);
    if (refused) setStatus(TOO_MANY);
    for (const f of take) {
      preparingRef.current += 1;
      setPreparing(preparingRef.current);
      try {
        const prepared = await prepareImageBytes(f);
        if (!prepared.ok) {
          setStatus(prepared.message);
          continue;
        }
        const image: FeedbackImage = {
          id: crypto.randomUUID(),
          type: prepared.type,
          data: await base64Of(prepared.blob),
          bytes: prepared.blob.size,
          previewUrl: URL.createObjectURL(prepared.blob),
          name: f.name || "Pasted image",
        };
        setImages((held) => [...held, image]);
      } finally {
        preparingRef.current -= 1;
        setPreparing(preparingRef.current);
      }
    }
  }, []);

  const remove = (id: string) => {
    setImages((held) => {
      const gone = held.find((i) => i.id === id);
      if (gone) URL.revokeObjectURL(gone.previewUrl);
      return held.filter((i) => i.id !== id);
    });
  };

  const onPaste = (event: ClipboardEvent<HTMLDivElement>) => {
    event.preventDefault();
    const files = Array.from(event.clipboardData.files).filter((f) => f.type.startsWith("image/"));
    if (files.length > 0) void addFiles(files);
    const text = event.clipboardData.getData("text/plain");
    if (text) document.execCommand("insertText", false, text);
    readEditor();
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    setDropping(false);
    const files = Array.from(event.dataTransfer.files).filter((f) => f.type.startsWith("image/"));
    if (files.length === 0) return;
    event.preventDefault();
    void addFiles(files);
  };

  const format = (command: string, value?: string) => {
    editor.current?.focus();
    document.execCommand(command, false, value);
    readEditor();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (sending || preparing > 0) return;
    const body = normaliseLineEndings(details).trim();
    const problem = validateFeedback(title, body, contact);
    if (problem) {
      setStatus(problem.message);
      (problem.field === "title" ? titleField.current : problem.field === "contact" ? contactField.current : editor.current)?.focus();
      return;
    }
    setSending(true);
    setStatus("");
    const request: Record<string, unknown> = { kind, title: title.trim(), body, images: images.map(({ type, data }) => ({ type, data })) };
    if (update.currentVersion !== "") request.appVersion = update.currentVersion;
    if (contact.trim() !== "") request.contactEmail = contact.trim();
    try {
      const reply = await requestJson("POST", "/feedback", request, feedbackMessage);
      if (!isRecord(reply) || typeof reply.id !== "string") throw new Error(UNEXPECTED);
      images.forEach((i) => URL.revokeObjectURL(i.previewUrl));
      setImages([]);
      setSentTo(contact.trim() === "" ? null : contact.trim());
    } catch (error) {
      setStatus(error instanceof Error && error.message ? error.message : "Something went wrong. Please retry.");
    } finally {
      setSending(false);
    }
  };

  if (sentTo !== undefined) {
    return (
      <main className="page feedback">
        <h1>Got it. Your vyr is in.</h1>
        <p>
          Thank you for helping shape Olvarn. The team will consider it and work on it as fast as we can.{" "}
          {sentTo ? `We'll write to ${sentTo} when there's news.` : "Watch the patch notes for what's new."}
        </p>
        <button type="button" onClick={() => {
          setKind("feature");
          setTitle("");
          setDetails("");
          setContact(accountEmail);
          setStatus("");
          setSentTo(undefined);
        }}>Send another</button>
        <Link to="/patch-notes">See what's new</Link>
      </main>
    );
  }

  const k = KINDS[kind];
  return (
    <main className="page feedback">
      <h1>Request a feature</h1>
      <form onSubmit={(e) => void submit(e)}>
        <fieldset disabled={sending}>
          <legend>Kind</legend>
          <div className="kind-choices">
            {(Object.keys(KINDS) as Kind[]).map((id) => (
              <label key={id}>
                <input type="radio" name="kind" value={id} checked={kind === id} onChange={() => setKind(id)} />
                {KINDS[id].label}
                <span className="field__help">{KINDS[id].hint}</span>
              </label>
            ))}
          </div>
          <label>
            Title
            <input ref={titleField} name="title" maxLength={140} placeholder={k.title} value={title} onChange={(e) => setTitle(e.target.value)} />
          </label>
          <span className="counter">{`${title.trim().length}/120`}</span>
          <div role="toolbar" aria-label="Details formatting" className="format-toolbar">
            {FORMATS.map(({ name, icon: Icon, command, value }) => (
              <button key={name} type="button" onClick={() => format(command, value)} aria-label={name}>
                <Icon className="icon" size={16} aria-hidden="true" focusable="false" />
              </button>
            ))}
          </div>
          <div
            ref={editor}
            role="textbox"
            aria-multiline="true"
            aria-label="Details"
            aria-placeholder={k.details}
            contentEditable={!sending}
            suppressContentEditableWarning
            className={`editor${dropping ? " editor--drop" : ""}`}
            onInput={readEditor}
            onPaste={onPaste}
            onDragOver={(e) => {
              if (Array.from(e.dataTransfer.types).includes("Files")) {
                e.preventDefault();
                setDropping(true);
              }
            }}
            onDragLeave={() => setDropping(false)}
            onDrop={onDrop}
          />
          {details.length > 8000 && <span className="counter">{`${details.length.toLocaleString("en-US")}/10,000`}</span>}
          <div className="images">
            <span className="images__label">
              Screenshots <span className="images__count">{`${images.length} of 3`}</span>
            </span>
            <p className="field__help">Up to 3 screenshots. You can also paste or drop them into the details.</p>
            {images.map((image, i) => (
              <figure key={image.id}>
                <img src={image.previewUrl} alt={image.name} />
                <button type="button" onClick={() => remove(image.id)}>{`Remove image ${i + 1}`}</button>
              </figure>
            ))}
            {Array.from({ length: preparing }, (_, i) => <span key={`p${i}`} className="image-placeholder">Preparing an image</span>)}
            {images.length + preparing < 3 && (
              <label className="button">
                Add image
                <input type="file" accept="image/png,image/jpeg,image/webp,image/gif" multiple hidden onChange={(e) => {
                  void addFiles(Array.from(e.target.files ?? []));
                  e.target.value = "";
                }} />
              </label>
            )}
          </div>
          <label>
            Email for updates
            <input ref={contactField} name="contact" type="email" value={contact} onChange={(e) => setContact(e.target.value)} />
          </label>
          <p className="field__help">We'll let you know when we've looked at it and when it ships. Leave it empty if you'd rather not hear back.</p>
          <button type="submit" className="button--primary" disabled={sending || preparing > 0}>{sending ? "Sending…" : "Send"}</button>
        </fieldset>
        <p role="status" className="status-line">{status}</p>
      </form>
    </main>
  );
}
