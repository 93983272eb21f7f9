// Closing Olvarn with work that is not saved: the window's close button, Alt+F4 and "Close Olvarn"
// first write what can be written (a note typed a moment ago, still waiting for its save), and
// only when something is still unsaved after that ask the user, as leaving a file asks: keep
// editing, save again, or discard the changes.
//
// Usage:
//   <CloseQuestion />                       // once, at the root: it also answers the window's close
//   if (await confirmClose()) quit();        // "Close Olvarn": true when nothing is left unsaved
//
// The native side holds a close of the window back while the page reports unsaved text
// ("set_unsaved_work") and asks with "vyr:close-requested"; the answer ("answer_close_request")
// closes the window, or keeps it while the question is open.
//
// A close also waits for the meeting the session just ended to reach the server; when that takes
// longer than the exit allows, the native side asks with "vyr:close-requested" {"reason":
// "meeting"}: Wait ({close: false}) gives the meeting more time, Close anyway ({close: true})
// closes now. Either way the native side closes the window itself. An update's install asks the
// same ("action": "install"), with Install anyway.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { invokeAndForget, isDesktop } from "../lib/bridge";
import { flushPendingWork, PENDING_WORK_QUESTION_CLASS } from "../lib/pendingWork";
import { createStore, useStore } from "../lib/store";
import { followDesktopEvent } from "../lib/useDesktopEvent";
import { unsavedDocuments, watchDocuments, type DocumentStore } from "../library/documentStore";
import { baseName, stripMarkdownExtension } from "../library/names";
import { Modal } from "./Modal";

export const CLOSE_REQUESTED_EVENT = "vyr:close-requested";
export const UNSAVED_TITLE = "Your changes aren't saved";
export const NOT_CLOSED_TITLE = "Olvarn can't close yet";
export const MEETING_SAVING_TITLE = "The meeting is still being saved";

/** What waits for the meeting: the window's close, or an update's install; null when nothing asks. */
type MeetingWait = "close" | "install";
const meetingQuestion = createStore<MeetingWait | null>(null);

function answerMeeting(close: boolean) {
  if (meetingQuestion.getSnapshot() === null) return;
  meetingQuestion.update(() => null);
  invokeAndForget("answer_close_request", { close });
}

function MeetingDialog({ waiting }: { waiting: MeetingWait }) {
  const install = waiting === "install";
  return (
    <Modal
      title={MEETING_SAVING_TITLE}
      role="alertdialog"
      onClose={() => answerMeeting(false)}
      actions={
        <>
          <button type="button" autoFocus onClick={() => answerMeeting(false)}>Wait</button>
          <button type="button" className="button--danger" onClick={() => answerMeeting(true)}>
            {install ? "Install anyway" : "Close anyway"}
          </button>
        </>
      }
    >
      <p>
        The server is slow to take this meeting's last words. Wait to give it more time, or{" "}
        {install ? "install the update now" : "close now"} and lose what it has not taken yet.
      </p>
    </Modal>
  );
}

interface Asking {
  /** The first unsaved guard's sentence. */
  reason: string;
  answer: (close: boolean) => void;
}

const question = createStore<Asking | null>(null);
let running: Promise<boolean> | null = null;

/**
 * Writes what is left and, when something still is not saved, asks the user. True when the
 * program may close; `onAsking` runs as the question opens. A second call while one runs joins it.
 */
export function confirmClose(onAsking?: () => void): Promise<boolean> {
  if (running) {
    if (question.getSnapshot() !== null) onAsking?.();
    return running;
  }
  const run = (async () => {
    const reason = await flushTyping();
    if (reason === null) return true;
    onAsking?.();
    return new Promise<boolean>((resolve) => {
      question.update(() => ({ reason, answer: resolve }));
    });
  })();
  running = run;
  void run.finally(() => {
    if (running === run) running = null;
    question.update(() => null);
  });
  return run;
}

// The window's close puts a mark into the web view's keyboard input (a press of F24) behind the keys
// it still holds for a page that is behind the typing, and says so with the question: the page
// goes on once it has seen the mark, every key typed before the close handled. Each mark answers
// one question, whichever of the two reaches the page first.
export const INPUT_MARK_KEY = "F24";
export const INPUT_MARK_LIMIT_MS = 6_000;
let marksSeen = 0;
let markWaiters: (() => void)[] = [];

function followInputMarks(): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== INPUT_MARK_KEY) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type !== "keydown") return;
    const waiter = markWaiters.shift();
    if (waiter) waiter();
    else marksSeen++;
  };
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKey, true);
  return () => {
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("keyup", onKey, true);
  };
}

/** Resolves once the mark of this close has come through the keyboard input, or after the limit. */
function inputMarked(): Promise<void> {
  if (marksSeen > 0) {
    marksSeen--;
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      markWaiters = markWaiters.filter((w) => w !== done);
      resolve();
    };
    const timer = setTimeout(done, INPUT_MARK_LIMIT_MS);
    markWaiters.push(done);
  });
}

const afterFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

/** Typing that reached the page after the close was asked for, and is not written yet. */
const typedSince = () => unsavedDocuments().some((store) => !store.needsAnswer);

/** Writes everything, and again what was typed while it was written (keys still on their way). */
async function flushTyping(): Promise<string | null> {
  let reason = await flushPendingWork();
  for (let round = 0; round < 5 && typedSince(); round++) reason = await flushPendingWork();
  return reason;
}

const nameOf = (store: DocumentStore) => stripMarkdownExtension(baseName(store.path));

function problemOf(store: DocumentStore): string {
  const save = store.snapshot.save;
  if (save.state === "error") return `Not saved. ${save.message}`;
  if (save.state === "conflict") return "This file changed on disk.";
  return "Not saved yet.";
}

function CloseDialog({ asking }: { asking: Asking }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // The list follows the documents: one saved meanwhile is no longer named.
  useSyncExternalStore(watchDocuments, useCallback(() => unsavedDocuments().map((s) => `${s.kind}\u0000${s.path}\u0000${s.snapshot.save.state}`).join("\n"), []));
  const documents = unsavedDocuments();
  // Focus goes to the list, not to a button: a key typed just before the question opened, still on
  // its way to the page, must not answer it.
  const list = useRef<HTMLUListElement | null>(null);
  const stay = () => asking.answer(false);

  const saveAgain = async () => {
    setBusy(true);
    setFailure(null);
    // A file that changed on disk is not overwritten from here: it stays, asked about, as leaving
    // it asks.
    const saved = await Promise.all(documents.map((store) => (store.snapshot.save.state === "conflict" ? false : store.commit())));
    const reason = saved.every(Boolean) ? await flushPendingWork() : asking.reason;
    if (reason === null) {
      asking.answer(true);
      return;
    }
    const left = unsavedDocuments();
    setFailure(left.length > 0 ? `“${nameOf(left[0]!)}”: ${problemOf(left[0]!)}` : reason);
    setBusy(false);
  };
  const discard = async () => {
    setBusy(true);
    await Promise.all(documents.map((store) => store.discard()));
    asking.answer(true);
  };

  if (documents.length === 0) {
    return (
      <Modal
        title={NOT_CLOSED_TITLE}
        className={PENDING_WORK_QUESTION_CLASS}
        onClose={stay}
        actions={
          <>
            <button type="button" autoFocus onClick={stay}>Stay</button>
            <button type="button" className="button--danger" onClick={() => asking.answer(true)}>Close anyway</button>
          </>
        }
      >
        <p>{asking.reason}</p>
      </Modal>
    );
  }
  return (
    <Modal
      title={UNSAVED_TITLE}
      className={PENDING_WORK_QUESTION_CLASS}
      onClose={stay}
      dismissable={!busy}
      initialFocus={list}
      actions={
        <>
          <button type="button" onClick={stay} disabled={busy}>Keep editing</button>
          <button type="button" onClick={() => void saveAgain()} disabled={busy}>{busy ? "Saving…" : "Save again"}</button>
          <button type="button" className="button--danger" onClick={() => void discard()} disabled={busy}>Discard changes and close</button>
        </>
      }
    >
      <ul ref={list} tabIndex={-1} className="close-question__files">
        {documents.map((store) => (
          <li key={`${store.kind}\u0000${store.path}`}>
            <strong>{nameOf(store)}</strong>: {problemOf(store)}
          </li>
        ))}
      </ul>
      <p>Keep editing to stay with your text, save it again, or discard your changes and close Olvarn.</p>
      {failure && <p className="dialog__error" role="alert">{failure}</p>}
    </Modal>
  );
}

/** The close question, and the page's side of a close of its window. Mount once. */
export function CloseQuestion() {
  const asking = useStore(question);
  const askingMeeting = useStore(meetingQuestion);

  useEffect(() => {
    if (!isDesktop()) return;
    let reported: boolean | null = null;
    const report = () => {
      const unsaved = unsavedDocuments().length > 0;
      if (unsaved === reported) return;
      reported = unsaved;
      invokeAndForget("set_unsaved_work", { unsaved });
    };
    report();
    const stopWatching = watchDocuments(report);
    const stopMarks = followInputMarks();
    const stopFollowing = followDesktopEvent<{ reason?: unknown; action?: unknown; inputMark?: unknown } | null>(CLOSE_REQUESTED_EVENT, (asked) => {
      if (asked?.reason === "meeting") {
        meetingQuestion.update(() => (asked.action === "install" ? "install" : "close"));
        return;
      }
      // The keys already handed to the page run, and the rich editor converts them, before the
      // first save.
      void (asked?.inputMark === true ? inputMarked() : Promise.resolve())
        .then(afterFrame)
        .then(() => confirmClose(() => invokeAndForget("answer_close_request", { close: false })))
        .then((close) => {
          if (close) invokeAndForget("answer_close_request", { close: true });
        });
    });
    return () => {
      stopWatching();
      stopMarks();
      stopFollowing();
    };
  }, []);

  if (askingMeeting) return <MeetingDialog waiting={askingMeeting} />;
  return asking && <CloseDialog asking={asking} />;
}
