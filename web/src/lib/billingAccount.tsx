// The billing account provider: the signed-in user's plan and usage, kept fresh while the user works.
//
//   const { state, me, catalog, refresh, expectChange } = useBillingAccount();

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAuth } from "./auth";
import { DEFAULT_CATALOG, loadAccount, loadCatalog, type BillingAccount, type PlanCatalog } from "./billing";

export type BillingState = "signed-out" | "loading" | "ready" | "unavailable";

export interface BillingAccountValue {
  state: BillingState;
  me: BillingAccount | null;
  catalog: PlanCatalog;
  expecting: boolean;
  refresh: (options?: { quiet?: boolean }) => Promise<BillingAccount | null>;
  expectChange: () => void;
}

export const FOCUS_RELOAD_MS = 60_000;
export const EXPECT_POLL_MS = 5_000;
export const EXPECT_LIMIT_MS = 600_000;

const fallback: BillingAccountValue = {
  state: "signed-out",
  me: null,
  catalog: DEFAULT_CATALOG,
  expecting: false,
  refresh: async () => null,
  expectChange: () => {},
};

const BillingContext = createContext<BillingAccountValue>(fallback);

export function useBillingAccount(): BillingAccountValue {
  return useContext(BillingContext);
}

export const BillingContextProvider = BillingContext.Provider;

export function BillingAccountProvider({ children }: { children: ReactNode }) {
  const { session } = useAuth();
  const userId = session?.user.id ?? null;
  const [state, setState] = useState<BillingState>(userId ? "loading" : "signed-out");
  const [me, setMe] = useState<BillingAccount | null>(null);
  const [catalog, setCatalog] = useState<PlanCatalog>(DEFAULT_CATALOG);
  const [expecting, setExpecting] = useState(false);

  const userRef = useRef(userId);
  const loadNumber = useRef(0);
  const lastLoadAt = useRef(0);
  const handledCatalog = useRef<string | null>(null);
  const meRef = useRef<BillingAccount | null>(null);
  const waitRef = useRef<{ timer: number; until: number } | null>(null);

  const stopWaiting = useCallback(() => {
    if (waitRef.current) window.clearInterval(waitRef.current.timer);
    waitRef.current = null;
    setExpecting(false);
  }, []);

  const load = useCallback(async (quiet: boolean): Promise<BillingAccount | null> => {
    const user = userRef.current;
    if (user === null) return null;
    const number = ++loadNumber.current;
    lastLoadAt.current = Date.now();
    try {
      const account = await loadAccount();
      if (number !== loadNumber.current || userRef.current !== user) return account;
      meRef.current = account;
      setMe(account);
      setState("ready");
      const version = account.catalogVersion;
      if (version !== handledCatalog.current && version !== DEFAULT_CATALOG.version) {
        handledCatalog.current = version;
        void loadCatalog(true).then((next) => {
          if (userRef.current === user) setCatalog(next);
        });
      }
      return account;
    } catch {
      if (number === loadNumber.current && userRef.current === user && !quiet) {
        meRef.current = null;
        setMe(null);
        setState("unavailable");
      }
      return null;
    }
  }, []);

  useEffect(() => {
    userRef.current = userId;
    stopWaiting();
    setCatalog(DEFAULT_CATALOG);
    handledCatalog.current = null;
    meRef.current = null;
    setMe(null);
    if (userId === null) {
      loadNumber.current++;
      setState("signed-out");
      return;
    }
    setState("loading");
    void load(false);
  }, [userId, load, stopWaiting]);

  useEffect(() => {
    const onFocus = () => {
      if (userRef.current === null) return;
      if (window.location.hash.startsWith("#/session/") || window.location.pathname.startsWith("/session/")) return;
      if (Date.now() - lastLoadAt.current < FOCUS_RELOAD_MS) return;
      void load(true);
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load]);

  const expectChange = useCallback(() => {
    stopWaiting();
    const from = meRef.current?.revision ?? null;
    const until = Date.now() + EXPECT_LIMIT_MS;
    setExpecting(true);
    const timer = window.setInterval(() => {
      if (Date.now() >= until) {
        stopWaiting();
        return;
      }
      void load(true).then((account) => {
        if (account && account.revision !== from) stopWaiting();
      });
    }, EXPECT_POLL_MS);
    waitRef.current = { timer, until };
  }, [load, stopWaiting]);

  useEffect(() => stopWaiting, [stopWaiting]);

  const refresh = useCallback((options?: { quiet?: boolean }) => load(options?.quiet === true), [load]);

  const value = useMemo(
    () => ({ state, me, catalog, expecting, refresh, expectChange }),
    [state, me, catalog, expecting, refresh, expectChange],
  );
  return <BillingContext.Provider value={value}>{children}</BillingContext.Provider>;
}
