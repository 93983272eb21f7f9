import { StrictMode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { App } from "./App";
import { prepareStart, prerenderedFor } from "./boot";
import { setSitePage } from "./pages/site/slot";
import "./fonts.css";
import "./tokens.css";
import "./styles.css";

prepareStart();

function start(): void {
  const mount = document.getElementById("root");
  if (!mount) return;
  const app = (
    <StrictMode>
      <App />
    </StrictMode>
  );
  // A website page prerendered for this very path is taken over in place; everything else (a
  // page prerendered for another path included) starts from an empty root.
  if (import.meta.env.MODE === "site" && prerenderedFor(mount.dataset.prerendered, window.location.pathname)) {
    hydrateRoot(mount, app);
    return;
  }
  mount.replaceChildren();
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
