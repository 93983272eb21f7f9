import { BrowserRouter, HashRouter, Navigate, Route, Routes } from "react-router";
import { isDesktop } from "./lib/bridge";
import { BootPage } from "./pages/BootPage";

/** The root: the hash router inside the desktop shell (routes live in the location hash), else the history router. */
export function App() {
  const Router = isDesktop() ? HashRouter : BrowserRouter;
  return (
    <Router>
      <Routes>
        <Route path="/" element={<BootPage />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </Router>
  );
}
