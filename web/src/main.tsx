import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { prepareStart } from "./boot";
import "./styles.css";

prepareStart();

const mount = document.getElementById("root");
if (mount) {
  mount.replaceChildren();
  createRoot(mount).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
