// What runs before the first render.

import { isDesktop } from "./lib/bridge";
import { writeVoucher } from "./lib/storage";
import { followTheme } from "./lib/theme";

/** Stores the address's `code` query parameter as the pending voucher when it is a voucher code. */
export function captureVoucher(search: string): void {
  const code = new URLSearchParams(search).get("code");
  if (code !== null) writeVoucher(code);
}

/** Start-up steps, in order: the theme, then (website build only) the pending voucher. */
export function prepareStart(): void {
  followTheme();
  if (!isDesktop()) captureVoucher(window.location.search);
}

/** A path without its trailing slashes; a lone "/" is kept. */
function withoutTrailingSlashes(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

/**
 * The route path the app starts at: the desktop build routes by the address's fragment ("#/notes"
 * is "/notes", no fragment is "/"), the website by its path.
 */
export function routePath(location: Pick<Location, "hash" | "pathname">, desktop: boolean = isDesktop()): string {
  if (!desktop) return location.pathname;
  const route = location.hash.replace(/^#/, "").split(/[?#]/)[0] ?? "";
  return route === "" ? "/" : route;
}

/**
 * Whether the markup prerendered for `marked` (the mount element's `data-prerendered`, or null)
 * is the page of `path`, so that it can be taken over in place.
 */
export function prerenderedFor(marked: string | null | undefined, path: string): boolean {
  return typeof marked === "string" && marked !== "" && withoutTrailingSlashes(marked) === withoutTrailingSlashes(path);
}
