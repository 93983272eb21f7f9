// The update provider: the native updater's status, the user's update actions and the views of
// the toast, the dashboard card and the settings panel.
//
//   const { toast, update, later, installing } = useUpdates();

import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { checkedInvoke, isDesktop, plainMessage } from "./bridge";
import { flushPendingWork, PENDING_WORK_QUESTION_CLASS, registerPendingWork } from "./pendingWork";
import { readLastVersion, writeLastVersion } from "./storage";
import { useDesktopEvent } from "./useDesktopEvent";
import {
  applyStatus, cardView, INITIAL_STATUS, newUpdateMemory, toastView,
  type CardView, type ToastView, type UpdateMemory, type UpdateNotice, type UpdateStatus,
} from "./updates";
import { isValidVersion } from "./validators";

export const UPDATE_FAILED = "Something went wrong with the update. Restart Olvarn and try again.";
export const CLOSE_WINDOW_FIRST = "Close the open window, then choose Update now.";

export interface UpdatesValue {
  supported: boolean;
  status: UpdateStatus;
  notice: UpdateNotice | null;
  busy: "install" | "check" | null;
  toast: ToastView;
  card: CardView | null;
  installing: boolean;
  update: () => void;
  check: () => void;
  later: () => void;
  closeUpdated: () => void;
}

// One per page load, so that it survives the provider's remounts.
let memory: UpdateMemory = newUpdateMemory();
/** Forgets the page's update memory (tests). */
export function resetUpdateMemory(): void {
  memory = newUpdateMemory();
}

const noop = () => {};
const UpdatesContext = createContext<UpdatesValue>({
  supported: false,
  status: INITIAL_STATUS,
  notice: null,
  busy: null,
  toast: { kind: "none", title: "", text: null, action: null },
  card: null,
  installing: false,
  update: noop,
  check: noop,
  later: noop,
  closeUpdated: noop,
});

export function useUpdates(): UpdatesValue {
  return useContext(UpdatesContext);
}

/** A dialog is open, other than the question about unsaved work (whose "Save again" asks this too). */
function dialogOpen(): boolean {
  return [...document.querySelectorAll("dialog[open], [role='dialog']")].some((d) => !d.classList.contains(PENDING_WORK_QUESTION_CLASS));
}

const validStatus = (value: unknown) => (typeof value === "object" && value !== null ? value : null);

export function UpdateProvider({ children }: { children: ReactNode }) {
  const supported = isDesktop();
  const [status, setStatus] = useState<UpdateStatus>(INITIAL_STATUS);
  const [notice, setNotice] = useState<UpdateNotice | null>(null);
  const [downloadBusy, setDownloadBusy] = useState(false);
  const [installBusy, setInstallBusy] = useState(false);
  const [checkBusy, setCheckBusy] = useState(false);
  const [, setTick] = useState(0);
  const rerender = () => setTick((n) => n + 1);

  const statusRef = useRef(status);
  const noticeRef = useRef(notice);
  statusRef.current = status;
  noticeRef.current = notice;
  const installRef = useRef(false);
  const downloadRef = useRef(false);
  const checkRef = useRef(false);

  const apply = useCallback((raw: unknown) => {
    const next = applyStatus(statusRef.current, noticeRef.current, raw);
    statusRef.current = next.status;
    noticeRef.current = next.notice;
    setStatus(next.status);
    setNotice(next.notice);
  }, []);

  const fail = (from: UpdateNotice["from"], error: unknown) => {
    const n = { from, message: plainMessage(error, UPDATE_FAILED) };
    noticeRef.current = n;
    setNotice(n);
  };

  useEffect(() => {
    if (!supported) return;
    checkedInvoke("get_update_status", {}, validStatus, UPDATE_FAILED).then(apply, () => {});
    return registerPendingWork(() => !dialogOpen(), CLOSE_WINDOW_FIRST);
  }, [supported, apply]);

  useDesktopEvent<unknown>("vyr:update-status", apply);

  // Version memory: once per page load, as soon as a real status with a version is held.
  useEffect(() => {
    if (memory.versionNoted || status.revision < 0 || status.state === "disabled" || status.currentVersion === "") return;
    const last = readLastVersion();
    if (last !== null && isValidVersion(last) && last !== status.currentVersion) memory.updatedTo = status.currentVersion;
    writeLastVersion(status.currentVersion);
    memory.versionNoted = true;
    rerender();
  }, [status]);

  useEffect(() => {
    if (status.state === "checking" && memory.acted) memory.acted = false;
  }, [status.state]);

  const install = useCallback(async () => {
    if (installRef.current) return;
    if (dialogOpen()) {
      fail("install", CLOSE_WINDOW_FIRST);
      return;
    }
    installRef.current = true;
    setInstallBusy(true);
    try {
      const pending = await flushPendingWork();
      if (pending !== null) {
        memory.installRequested = false;
        fail("install", pending);
        return;
      }
      apply(await checkedInvoke("install_update", {}, validStatus, UPDATE_FAILED));
    } catch (error) {
      fail("install", error);
    } finally {
      installRef.current = false;
      setInstallBusy(false);
    }
  }, [apply]);

  useEffect(() => {
    if (status.state === "downloaded" && memory.installRequested) {
      memory.installRequested = false;
      void install();
    }
  }, [status.state, install]);

  useEffect(
    () => () => {
      memory.installRequested = false;
    },
    [],
  );

  const update = useCallback(() => {
    if (downloadRef.current || installRef.current) return;
    noticeRef.current = null;
    setNotice(null);
    const held = statusRef.current;
    memory.acted = true;
    if (held.state !== "downloaded") memory.installRequested = true;
    if (held.available) memory.dismissed.delete(held.available.version);
    rerender();
    if (held.state === "downloaded") {
      void install();
      return;
    }
    downloadRef.current = true;
    setDownloadBusy(true);
    void (async () => {
      try {
        const pending = await flushPendingWork();
        if (pending !== null) {
          memory.installRequested = false;
          fail("install", pending);
          return;
        }
        apply(await checkedInvoke("download_update", {}, validStatus, UPDATE_FAILED));
      } catch (error) {
        memory.installRequested = false;
        fail("install", error);
      } finally {
        downloadRef.current = false;
        setDownloadBusy(false);
      }
    })();
  }, [apply, install]);

  const check = useCallback(() => {
    if (checkRef.current) return;
    checkRef.current = true;
    setCheckBusy(true);
    noticeRef.current = null;
    setNotice(null);
    checkedInvoke("check_for_update", {}, validStatus, UPDATE_FAILED)
      .then(apply, (error: unknown) => fail("check", error))
      .finally(() => {
        checkRef.current = false;
        setCheckBusy(false);
      });
  }, [apply]);

  const later = useCallback(() => {
    const v = statusRef.current.available?.version;
    if (v) memory.dismissed.add(v);
    memory.installRequested = false;
    noticeRef.current = null;
    setNotice(null);
    rerender();
  }, []);

  const closeUpdated = useCallback(() => {
    memory.updatedClosed = true;
    rerender();
  }, []);

  const busy = downloadBusy || installBusy ? "install" : checkBusy ? "check" : null;
  const installing = status.state === "installing" || installBusy;
  const toast = toastView(status, notice, memory);
  const card = cardView(status, notice);

  // Rebuilt on every render: the toast also follows the page's update memory.
  const value: UpdatesValue = { supported, status, notice, busy, toast, card, installing, update, check, later, closeUpdated };
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}
