import { StrictMode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { App } from "./App";
import { prepareStart, prerenderedFor, routePath } from "./boot";
import { isDesktop } from "./lib/bridge";
import { startKeepingText } from "./library/keptText";
import { setSitePage } from "./pages/site/slot";
import "./fonts.css";
import "./tokens.css";
import "./styles.css";

prepareStart();
// Text a reload of the page would have dropped comes back before any note opens.
if (isDesktop()) startKeepingText();

function start(): void {
  const mount = document.getElementById("root");
  if (!mount) return;
  const app = (
    <StrictMode>
      <App />
    </StrictMode>
  );
  // A website page prerendered for this very path is taken over in place.
  if (import.meta.env.MODE === "site" && prerenderedFor(mount.dataset.prerendered, routePath(window.location))) {
    hydrateRoot(mount, app);
    return;
  }
  // The desktop page's first screen, drawn at build time for the route it starts at, stays until
  // the first render replaces it with the same markup (see firstScreen.tsx); anything else
  // (markup drawn for another route included) is cleared first.
  if (!prerenderedFor(mount.dataset.prerendered, routePath(window.location))) mount.replaceChildren();
  createRoot(mount).render(app);
}

if (import.meta.env.MODE === "site") {
  import("./pages/site/SitePages").then(
    (pages) => {
      setSitePage(pages.SitePage);
      start();
    },
    () => start(),
  );
} else {
  start();
}
