// Fixed account contexts for page tests: a signed-in, unverified, signed-out or offline user,
// without a sign-in client behind them.

import type { ReactNode } from "react";
import type { AccountSession, AuthContextValue } from "../lib/auth";
import { AuthContextProvider } from "../lib/auth";
import { BillingContextProvider, type BillingAccountValue } from "../lib/billingAccount";
import { DEFAULT_CATALOG } from "../lib/billing";

export function user(overrides: Partial<AccountSession["user"]> = {}): AccountSession {
  return {
    user: {
      id: "u-1",
      name: "Ada Lovelace",
      email: "ada@example.com",
      emailVerified: true,
      firstName: "Ada",
      lastName: "Lovelace",
      createdAt: "2026-10-01T00:00:00.000Z",
      ...overrides,
    },
  };
}

export function authValue(overrides: Partial<AuthContextValue> = {}): AuthContextValue {
  return {
    session: null,
    loading: false,
    sessionError: null,
    offline: false,
    goOffline: () => {},
    actionError: null,
    actionErrorCount: 0,
    signingIn: false,
    signingOut: false,
    retry: async () => {},
    signIn: async () => {},
    signOut: async () => {},
    cancelSignIn: async () => {},
    ...overrides,
  };
}

export function billingValue(overrides: Partial<BillingAccountValue> = {}): BillingAccountValue {
  return { state: "signed-out", me: null, catalog: DEFAULT_CATALOG, expecting: false, refresh: async () => null, expectChange: () => {}, ...overrides };
}

/** Providers with fixed values, for `AppRoutes` and page tests. */
export function fixedProviders(auth: AuthContextValue, billing: BillingAccountValue = billingValue()) {
  return function FixedProviders({ children }: { children: ReactNode }) {
    return (
      <AuthContextProvider value={auth}>
        <BillingContextProvider value={billing}>{children}</BillingContextProvider>
      </AuthContextProvider>
    );
  };
}
