import { act, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { applySiteMeta, siteEntry, SITE_MAP } from "../../lib/seo";
import { readAnalyticsConsent } from "../../lib/storage";
import { COOKIE_SETTINGS_EVENT, decideConsent, recordEvent, recordPageView } from "./analytics";
import { eventAllowed, formatSize, pageAddress, parseRelease, platformFromUserAgent, releaseLine } from "./siteRules";
import { SitePage } from "./SitePages";
import PurchaseCompletePage from "../PurchaseCompletePage";
import { SUPPORT_ADDRESS } from "../../lib/contact";
import { hidingClaims, readText } from "../../test/privacyClaims";

// Every address a page offers to write to.
const mailAddresses = () =>
  [...document.querySelectorAll<HTMLAnchorElement>('a[href^="mailto:"]')].map((a) => a.getAttribute("href")!.slice("mailto:".length));

const KIB = 1024;
const MIB = 1024 * KIB;

describe("download line", () => {
  it.each([
    [1, "1 KB"],
    [512, "1 KB"],
    [1536, "2 KB"],
    [MIB - 1, "1023 KB"],
    [MIB, "1.0 MB"],
    [9.96 * MIB, "10.0 MB"],
    [10 * MIB, "10 MB"],
    [88.4 * MIB, "88 MB"],
    [1024 * MIB, "1.0 GB"],
    [2.25 * 1024 * MIB, "2.3 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "windows"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148", "mobile"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "mobile"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile Safari/537.36", "mobile"],
  ])("%s gets %s", (ua, platform) => {
    expect(platformFromUserAgent(ua)).toBe(platform);
  });

  it("joins the version, the requirement and a known size", () => {
    const release = parseRelease({ version: "1.4.0", pubDate: "2026-12-01", windows: { size: 92_700_000 }, mac: { size: -3 } })!;
    expect(releaseLine(release, "windows")).toBe("Version 1.4.0 · Windows 10 and 11, 64-bit · 88 MB");
    expect(releaseLine(release, "mac")).toBe("Version 1.4.0 · macOS 14.4 or later, Apple silicon and Intel");
  });

  it.each([
    [{ version: "1.4" }, false],
    [{ version: `1.0.0-${"a".repeat(60)}` }, false],
    [{ version: 140 }, false],
    [null, false],
    [{ version: "2.0.0-beta.1", pubDate: "x".repeat(65) }, true],
  ])("release record %j accepted: %s", (value, ok) => {
    const release = parseRelease(value);
    expect(release !== null).toBe(ok);
    if (release) expect(release.pubDate).toBeNull();
  });
});

describe("analytics rules", () => {
  it.each([
    ["https://olvarn.com/download?utm_source=news&utm_medium=email&ref=abc#top", "https://olvarn.com/download?utm_source=news&utm_medium=email"],
    ["https://olvarn.com/?utm_campaign=a%20b&utm_term=ok.1%2B2&utm_medium=a+b", "https://olvarn.com/?utm_term=ok.1%2B2"],
    [`https://olvarn.com/?utm_content=${"x".repeat(101)}`, "https://olvarn.com/"],
    ["https://olvarn.com/docs?email=a@b.c", "https://olvarn.com/docs"],
  ])("%s is recorded as %s", (href, address) => {
    expect(pageAddress(href)).toBe(address);
  });

  it.each([
    [{ location: "hero", count: 2 }, true],
    [{}, true],
    [{ location: "Hero" }, false],
    [{ email: "a@b.c" }, false],
    [{ count: -1 }, false],
    [{ count: 1.5 }, false],
    [{ flag: true }, false],
  ])("event values %j allowed: %s", (params, ok) => {
    expect(eventAllowed(params)).toBe(ok);
  });
});

describe("page head", () => {
  it("creates the missing tags, updates existing ones and removes only what it created", () => {
    const existing = document.createElement("meta");
    existing.setAttribute("name", "description");
    existing.setAttribute("content", "old");
    document.head.appendChild(existing);
    const entry = siteEntry("/download")!;
    const leave = applySiteMeta(document, entry, "https://site.test");
    expect(document.title).toBe("Download Olvarn");
    expect(existing.getAttribute("content")).toBe(entry.description);
    expect(document.head.querySelector('link[rel="canonical"]')?.getAttribute("href")).toBe("https://site.test/download");
    expect(document.head.querySelector('meta[property="og:image"]')?.getAttribute("content")).toBe("https://site.test/brand/preview.png");
    expect(document.head.querySelector('meta[property="og:image:alt"]')?.getAttribute("content")).toBe(entry.imageAlt);
    leave();
    expect(document.head.querySelector('link[rel="canonical"]')).toBeNull();
    expect(document.head.querySelector('meta[property="og:title"]')).toBeNull();
    expect(existing.isConnected).toBe(true);
    existing.remove();
  });

  it("has one entry per path, each with a title, description and image text", () => {
    const paths = SITE_MAP.map((e) => e.path);
    expect(new Set(paths).size).toBe(paths.length);
    for (const e of SITE_MAP) expect([e.title, e.description, e.imageAlt].every((t) => t.length > 0)).toBe(true);
    expect(paths.filter((p) => p.endsWith("-alternative")).length).toBeGreaterThan(0);
  });
});

// The text a reader moving by landmarks never reaches: text outside the banner, navigation, main,
// complementary and footer landmarks, a named region and the cookie dialog (the skip link, which
// leads into them, aside).
const LANDMARKS = "header, nav, main, aside, footer, section[aria-label], section[aria-labelledby], [role='dialog'], .skip-link";
function outsideLandmarks(root: HTMLElement): string[] {
  const found: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent?.trim() ?? "";
    if (text !== "" && !node.parentElement?.closest(LANDMARKS)) found.push(text);
  }
  return found;
}

describe("site pages", () => {
  afterEach(() => {
    document.head.querySelector('meta[name="olvarn-site-analytics"]')?.remove();
    window.dataLayer = [];
  });

  function enableAnalytics() {
    const meta = document.createElement("meta");
    meta.setAttribute("name", "olvarn-site-analytics");
    meta.setAttribute("content", "on");
    document.head.appendChild(meta);
  }

  it.each(SITE_MAP.map((e) => e.path))("renders %s in the layout without reaching the desktop bridge", (path) => {
    const ipc = { invoke: vi.fn(), transformCallback: vi.fn(), unregisterCallback: vi.fn() };
    window.__OLVARN_IPC__ = ipc;
    vi.spyOn(globalThis, "fetch").mockRejectedValue(new Error("offline"));
    try {
      render(
        <MemoryRouter initialEntries={[path]}>
          <SitePage path={path} />
        </MemoryRouter>,
      );
      expect(screen.getByRole("link", { name: "Skip to content" }).getAttribute("href")).toBe("#content");
      expect(screen.getAllByRole("heading", { level: 1 }).length).toBeGreaterThan(0);
      expect(outsideLandmarks(document.body)).toEqual([]);
      expect(document.title).toBe(siteEntry(path)!.title);
      expect(ipc.invoke).not.toHaveBeenCalled();
      // This build's overlay is seen by a share of the whole screen on Linux: no page, title or
      // description promises otherwise, and every page gives the one support address.
      const entry = siteEntry(path)!;
      expect(hidingClaims(`${entry.title}. ${entry.description}. ${readText(document.body)}`)).toEqual([]);
      expect(mailAddresses().every((a) => a === SUPPORT_ADDRESS)).toBe(true);
    } finally {
      delete window.__OLVARN_IPC__;
    }
  });

  it("gives the one support address after a purchase and in the refund policy", () => {
    const purchase = render(
      <MemoryRouter initialEntries={["/purchase/complete?kind=plan"]}>
        <PurchaseCompletePage />
      </MemoryRouter>,
    );
    expect(mailAddresses()).toEqual([SUPPORT_ADDRESS]);
    purchase.unmount();
    render(
      <MemoryRouter initialEntries={["/refund-policy"]}>
        <SitePage path="/refund-policy" />
      </MemoryRouter>,
    );
    expect(readText(document.body)).toContain(`Write to ${SUPPORT_ADDRESS} from the address of your account.`);
  });

  it("asks for consent when analytics is on, records nothing before it, and reopens on the event", async () => {
    enableAnalytics();
    vi.spyOn(globalThis, "fetch").mockRejectedValue(new Error("offline"));
    render(
      <MemoryRouter initialEntries={["/docs?utm_source=x"]}>
        <SitePage path="/docs" />
      </MemoryRouter>,
    );
    expect(screen.getByRole("dialog", { name: "Cookie settings" })).toBeTruthy();
    expect(window.dataLayer ?? []).toEqual([]);
    act(() => screen.getByRole("button", { name: "Accept" }).click());
    expect(readAnalyticsConsent()).toBe("granted");
    expect(screen.queryByRole("dialog", { name: "Cookie settings" })).toBeNull();
    // The consent announcement counts the page view.
    expect(window.dataLayer).toEqual([expect.objectContaining({ event: "page_view", page_path: "/", page_title: "Documentation · Olvarn" })]);
    act(() => window.dispatchEvent(new Event(COOKIE_SETTINGS_EVENT)));
    act(() => screen.getByRole("button", { name: "Close" }).click());
    expect(readAnalyticsConsent()).toBe("denied");
  });

  it("records nothing without the host page's switch, even with consent", () => {
    decideConsent("granted");
    recordPageView("Title");
    recordEvent("download_click", { location: "hero" });
    expect(window.dataLayer ?? []).toEqual([]);
    enableAnalytics();
    recordEvent("download_click", { location: "Hero!" });
    recordEvent("download_click", { location: "hero" });
    expect(window.dataLayer).toEqual([{ event: "download_click", location: "hero" }]);
  });
});
