import { act, fireEvent, render, screen } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { MemoryRouter, useLocation } from "react-router";
import { describe, expect, it } from "vitest";
import { App, AppRoutes, installFileDropGuard, restoresMainMode, WINDOW_RESTORE_FAILED } from "./App";
import { captureVoucher } from "./boot";
import { BootPage } from "./pages/BootPage";
import { readVoucher, writeStartIn } from "./lib/storage";
import { authValue, fixedProviders, user } from "./test/accounts";
import { FakeNative, settle } from "./test/fakeNative";
import type { AuthContextValue } from "./lib/auth";
import { waitForAuthStoresAfterAll } from "./test/authStores";

waitForAuthStoresAfterAll();

function Where() {
  const location = useLocation();
  return <div data-testid="where">{location.pathname}</div>;
}

async function landing(path: string, auth: AuthContextValue): Promise<string> {
  render(
    <MemoryRouter initialEntries={[path]}>
      <AppRoutes Providers={fixedProviders(auth)} />
      <Where />
    </MemoryRouter>,
  );
  await act(settle);
  return screen.getByTestId("where").textContent ?? "";
}

const verified = authValue({ session: user() });
const unverified = authValue({ session: user({ emailVerified: false }) });
const signedOut = authValue();
const offline = authValue({ offline: true });

describe("route guards (desktop build)", () => {
  it.each([
    ["/", verified, "/dashboard"],
    ["/", unverified, "/verify-email"],
    ["/", signedOut, "/welcome"],
    ["/", offline, "/notes"],
    ["/dashboard", verified, "/dashboard"],
    ["/dashboard", signedOut, "/welcome"],
    ["/plan", unverified, "/verify-email"],
    ["/feedback", offline, "/notes"],
    ["/meetings/abc", signedOut, "/welcome"],
    ["/settings", unverified, "/settings"],
    ["/notes", unverified, "/notes"],
    ["/settings", signedOut, "/settings"],
    ["/patch-notes", signedOut, "/patch-notes"],
    ["/welcome", verified, "/dashboard"],
    ["/welcome", unverified, "/verify-email"],
    ["/verify-email", signedOut, "/welcome"],
    ["/verify-email", verified, "/dashboard"],
    ["/no/such/page", signedOut, "/welcome"],
    ["/terms", signedOut, "/terms"],
  ])("%s for %#", async (path, auth, expected) => {
    new FakeNative().install();
    expect(await landing(path, auth)).toBe(expected);
  });

  // The window paints whenever the page's thread lets go between two tasks; a check after each
  // change of the page's markup (a mutation observer's callback, which runs before the next paint)
  // sees what such a paint would show. From the loader drawn before the page's code ran to the
  // first screen, none may show an empty page.
  it.each([
    ["signed out", signedOut, "/", /welcome|sign in/i],
    ["signed in", verified, "/", /Ada/],
    ["offline, at the notes", offline, "/", /notes/i],
    ["signed in, back at the meetings", verified, "/meetings", /meetings/i],
  ])("goes from the loader to the first screen %s with no empty page between", async (_, auth, start, heading) => {
    new FakeNative().install();
    const react = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = react.IS_REACT_ACT_ENVIRONMENT;
    react.IS_REACT_ACT_ENVIRONMENT = false;
    const mount = document.createElement("div");
    mount.innerHTML = '<div role="status" class="loader">Loading your session…</div>';
    document.body.append(mount);
    const seen: string[] = [];
    const observer = new MutationObserver(() => seen.push(mount.textContent?.trim() === "" ? "empty" : "drawn"));
    observer.observe(mount, { childList: true, subtree: true, characterData: true });
    const root = createRoot(mount);
    try {
      root.render(
        <MemoryRouter initialEntries={[start]}>
          <AppRoutes Providers={fixedProviders(auth)} />
        </MemoryRouter>,
      );
      const deadline = Date.now() + 10_000;
      while (!mount.querySelector("h1") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
      expect(mount.querySelector("h1")?.textContent ?? "").toMatch(heading);
      expect(seen.length).toBeGreaterThan(0);
      expect(seen).not.toContain("empty");
    } finally {
      observer.disconnect();
      root.unmount();
      mount.remove();
      react.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });

  it("sends a signed-out user who chose the teleprompter start to the notes", async () => {
    new FakeNative().install();
    writeStartIn();
    expect(await landing("/", signedOut)).toBe("/notes");
  });

  it("holds the routes behind the loader and the session error", async () => {
    new FakeNative().install();
    await landing("/dashboard", authValue({ loading: true }));
    expect(screen.getByRole("status").textContent).toBe("Loading your session…");
  });

  it("offers a retry and, in the desktop build, the offline teleprompter after a failed check", async () => {
    new FakeNative().install();
    let wentOffline = false;
    let retried = 0;
    const failed = authValue({
      sessionError: "Unable to verify your session. Make sure the auth server and database are running, then retry.",
      retry: async () => void retried++,
      goOffline: () => void (wentOffline = true),
    });
    await landing("/dashboard", failed);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    fireEvent.click(screen.getByRole("button", { name: "Use TeleVyr offline" }));
    await act(settle);
    expect(retried).toBe(1);
    expect(wentOffline).toBe(true);
    expect(screen.getByTestId("where").textContent).toBe("/notes");
  });

  it("renders the boot page at the website's root and mounts no offline choice there", async () => {
    new FakeNative().install({ desktop: false });
    expect(await landing("/", signedOut)).toBe("/");
    expect(screen.getByRole("heading", { name: "Olvarn" })).toBeTruthy();
  });
});

describe("window mode at start", () => {
  it.each([
    ["#/dashboard", true],
    ["", true],
    ["#/session/0b5c3f57-1d5f-4f8e-9a53-2f8a8e7b9d10", false],
    ["#/tutorial/agents", false],
  ])("hash %s restores main mode: %s", (hash, expected) => {
    expect(restoresMainMode(hash)).toBe(expected);
  });

  it("asks for main mode once and shows the banner when it is refused", async () => {
    const native = new FakeNative()
      .handle("set_window_mode", () => {
        throw "Command set_window_mode not found";
      })
      .handle("auth_request", () => ({ status: 200, body: null }))
      .install();
    window.location.hash = "#/settings";
    render(<App />);
    await act(settle);
    expect(native.callsOf("set_window_mode").map((c) => c.args)).toEqual([{ mode: "main" }]);
    expect(screen.getByRole("alert").textContent).toBe(WINDOW_RESTORE_FAILED);
  });
});

describe("file-drop guard", () => {
  function drag(type: "dragover" | "drop", types: string[], handledInside = false) {
    const event = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
    const dataTransfer = { types, dropEffect: "copy" };
    Object.defineProperty(event, "dataTransfer", { value: dataTransfer });
    if (handledInside) event.preventDefault();
    document.body.dispatchEvent(event);
    return { prevented: event.defaultPrevented, dropEffect: dataTransfer.dropEffect };
  }

  it("refuses files outside drop zones and leaves text and handled drops alone", () => {
    const remove = installFileDropGuard();
    try {
      expect(drag("dragover", ["Files"])).toEqual({ prevented: true, dropEffect: "none" });
      expect(drag("drop", ["Files"]).prevented).toBe(true);
      expect(drag("drop", ["text/plain"]).prevented).toBe(false);
      expect(drag("dragover", ["Files"], true).dropEffect).toBe("copy");
    } finally {
      remove();
    }
  });
});

describe("boot page", () => {
  it("shows the program version in the desktop shell, and nothing when it cannot be read", async () => {
    new FakeNative().handle("plugin:app|version", () => "1.4.0").install();
    const { unmount } = render(<BootPage />);
    await act(settle);
    expect(screen.getByText("Version 1.4.0")).toBeTruthy();
    unmount();
    new FakeNative()
      .handle("plugin:app|version", () => {
        throw "Command plugin:app|version not allowed by ACL";
      })
      .install();
    render(<BootPage />);
    await act(settle);
    expect(screen.queryByText(/^Version/)).toBeNull();
  });
});

describe("captureVoucher", () => {
  it("stores a voucher code from the address and ignores anything else", () => {
    captureVoucher("?utm=x&code=%20welcome10%20");
    expect(readVoucher()).toBe("WELCOME10");
    sessionStorage.clear();
    captureVoucher("?code=no");
    captureVoucher("?other=1");
    expect(readVoucher()).toBeNull();
  });
});
