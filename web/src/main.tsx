import { StrictMode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { App } from "./App";
import { prepareStart } from "./boot";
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
  // A prerendered website page is taken over in place; everything else starts from an empty root.
  if (import.meta.env.MODE === "site" && mount.firstElementChild !== null) {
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
