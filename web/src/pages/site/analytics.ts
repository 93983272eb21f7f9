// Website analytics, only with the visitor's consent and only when the host page enables it
// (a `<meta name="olvarn-site-analytics" content="on">` beside its analytics tag). Never in the
// desktop shell. Events go to the tag's `dataLayer`; consent goes to its `gtag` when present.

import { isDesktop } from "../../lib/bridge";
import { readAnalyticsConsent, writeAnalyticsConsent, type AnalyticsConsent } from "../../lib/storage";
import { eventAllowed, pageAddress } from "./siteRules";

export const CONSENT_EVENT = "olvarn-consent";
export const COOKIE_SETTINGS_EVENT = "olvarn-cookie-settings";

declare global {
  interface Window {
    dataLayer?: unknown[];
    gtag?: (...args: unknown[]) => void;
  }
}

export function analyticsEnabled(): boolean {
  if (typeof document === "undefined" || isDesktop()) return false;
  return document.querySelector('meta[name="olvarn-site-analytics"][content="on"]') !== null;
}

function push(entry: Record<string, unknown>): void {
  window.dataLayer = window.dataLayer ?? [];
  window.dataLayer.push(entry);
}

/** Stores the visitor's choice, hands it to the tag and announces it. */
export function decideConsent(consent: AnalyticsConsent): void {
  writeAnalyticsConsent(consent);
  window.gtag?.("consent", "update", { analytics_storage: consent });
  window.dispatchEvent(new CustomEvent(CONSENT_EVENT, { detail: consent }));
}

function granted(): boolean {
  return analyticsEnabled() && readAnalyticsConsent() === "granted";
}

/** Records a page view of the current address, with consent. */
export function recordPageView(title: string): void {
  if (!granted()) return;
  push({ event: "page_view", page_path: window.location.pathname, page_location: pageAddress(window.location.href), page_title: title });
}

/** Records an event whose values are all plain counts or lower-case words, with consent. */
export function recordEvent(name: string, params: Record<string, unknown>): void {
  if (!granted() || !/^[a-z0-9_]+$/.test(name) || !eventAllowed(params)) return;
  push({ event: name, ...params });
}
