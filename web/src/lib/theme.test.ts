import { afterEach, describe, expect, it, vi } from "vitest";
import { writeTheme } from "./storage";
import { followTheme } from "./theme";

// jsdom has no media queries; this one reports a system preference the test can change.
function stubSystemPreference(prefersDark: boolean) {
  const query = Object.assign(new EventTarget(), { matches: prefersDark, media: "(prefers-color-scheme: dark)" });
  vi.stubGlobal("matchMedia", () => query);
  return (dark: boolean) => {
    query.matches = dark;
    query.dispatchEvent(new Event("change"));
  };
}

const shownTheme = () => document.documentElement.dataset.theme;

describe("followTheme", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["blue", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ])("shows the stored choice %s (system dark: %s) as %s", (stored, systemDark, expected) => {
    stubSystemPreference(systemDark);
    localStorage.setItem("vyr.theme", stored);
    const stop = followTheme();
    expect(shownTheme()).toBe(expected);
    stop();
  });

  it("follows the system only while the choice is system", () => {
    const setSystemDark = stubSystemPreference(false);
    writeTheme("system");
    const stop = followTheme();
    setSystemDark(true);
    expect(shownTheme()).toBe("dark");

    writeTheme("light");
    setSystemDark(false);
    expect(shownTheme()).toBe("dark");
    stop();
  });

  it("works without media queries", () => {
    writeTheme("system");
    const stop = followTheme();
    expect(shownTheme()).toBe("light");
    stop();
  });
});
