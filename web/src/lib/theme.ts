// Applies the stored theme choice to the document as `data-theme` ("light" or "dark") and keeps
// following the system preference while the choice is "system".

import { readTheme, type ThemeChoice } from "./storage";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** The theme to show for a choice, given whether the system prefers a dark colour scheme. */
export function resolveTheme(choice: ThemeChoice, systemPrefersDark: boolean): "light" | "dark" {
  if (choice === "dark") return "dark";
  if (choice === "system" && systemPrefersDark) return "dark";
  return "light";
}

function darkQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

/** Sets the root element's `data-theme` from the stored choice; call again after changing it. */
export function applyStoredTheme(): void {
  const theme = resolveTheme(readTheme(), darkQuery()?.matches ?? false);
  document.documentElement.dataset.theme = theme;
}

/** Applies the stored theme now and on every change of the system preference; returns the stop function. */
export function followTheme(): () => void {
  applyStoredTheme();
  const query = darkQuery();
  if (!query) return () => {};
  // The stored choice is read again on each change, so a later switch away from "system"
  // stops the system preference from having any effect.
  const onChange = () => {
    if (readTheme() === "system") applyStoredTheme();
  };
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
