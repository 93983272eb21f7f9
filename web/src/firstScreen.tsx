// The desktop page's first screen, rendered at build time into its index.html (see the
// `firstScreen` plugin in vite.config.ts), so that the window shows it before the page's code has
// even run; the page's first render then replaces it with the same markup (main.tsx). It is what
// the app's own first render draws at the start route: the route table behind the session check,
// which is still running. Effects do not run here, so nothing on that path may touch the browser
// while it renders.

import type { ReactNode } from "react";
import { renderToString } from "react-dom/server";
import { MemoryRouter } from "react-router";
import { AppRoutes } from "./App";
import { AuthContextProvider, type AuthContextValue } from "./lib/auth";

/** The route the desktop page opens at, and so the one its first screen is drawn for. */
export const FIRST_SCREEN_PATH = "/";

const idle = async () => {};

/** The account context while the first session check runs. */
const CHECKING: AuthContextValue = {
  session: null,
  loading: true,
  sessionError: null,
  offline: false,
  goOffline: () => {},
  actionError: null,
  actionErrorCount: 0,
  signingIn: false,
  signingOut: false,
  retry: idle,
  signIn: idle,
  signOut: idle,
  cancelSignIn: idle,
};

function Checking({ children }: { children: ReactNode }) {
  return <AuthContextProvider value={CHECKING}>{children}</AuthContextProvider>;
}

/** The markup of the first screen, for the mount element. */
export function renderFirstScreen(): string {
  return renderToString(
    <MemoryRouter initialEntries={[FIRST_SCREEN_PATH]}>
      <AppRoutes Providers={Checking} />
    </MemoryRouter>,
  );
}
