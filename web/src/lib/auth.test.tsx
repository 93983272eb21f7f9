import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { authClient } from "./authClient";
import { AuthProvider, authErrorText, SESSION_ERROR, SIGN_IN_FAILED, useAuth } from "./auth";
import { FakeNative, settle } from "../test/fakeNative";
import { waitForAuthStoresAfterAll } from "../test/authStores";

waitForAuthStoresAfterAll();

function Probe() {
  const { session, loading, sessionError, actionError, retry } = useAuth();
  return (
    <dl>
      <button type="button" onClick={() => void retry()}>
        retry
      </button>
      <dt>user</dt>
      <dd data-testid="user">{loading ? "loading" : session ? session.user.email : "none"}</dd>
      <dd data-testid="session-error">{sessionError ?? ""}</dd>
      <dd data-testid="action-error">{actionError ?? ""}</dd>
    </dl>
  );
}

const SESSION = { session: { id: "s" }, user: { id: "u-1", name: "Ada L", email: "ada@example.com", emailVerified: true, firstName: "Ada", lastName: "L" } };

async function mount() {
  render(
    <AuthProvider>
      <Probe />
    </AuthProvider>,
  );
  for (let i = 0; i < 5; i++) await act(settle);
}

const text = (id: string) => screen.getByTestId(id).textContent;

describe("account context", () => {
  // The sign-in client keeps one session store for the page: start each test signed out and stale.
  beforeEach(() => {
    const atom = authClient.$store.atoms.session as unknown as { get(): object; set(v: object): void } | undefined;
    if (atom) atom.set({ ...atom.get(), data: null, error: null, isPending: true });
    authClient.$store.notify("$sessionSignal");
  });

  it("reads the session through the auth tunnel and follows the desktop sign-in's completion", async () => {
    let signedIn = false;
    const native = new FakeNative()
      .handle("auth_request", (args) => (args.path === "/get-session" ? { status: 200, body: signedIn ? SESSION : null } : { status: 404, body: null }))
      .install();
    await mount();
    expect(text("user")).toBe("none");
    native.emit("vyr:auth-completed", { success: false, message: "" });
    await act(settle);
    expect(text("action-error")).toBe(SIGN_IN_FAILED);
    signedIn = true;
    native.emit("vyr:auth-completed", { success: true, message: "" });
    for (let i = 0; i < 5; i++) await act(settle);
    expect(text("user")).toBe("ada@example.com");
    expect(text("action-error")).toBe("");
    expect(native.callsOf("auth_request").every((c) => (c.args as { method: string }).method === "GET")).toBe(true);
  });

  it.each([
    ["the keyring's own sentence", "The system keyring is unavailable.", "The system keyring is unavailable."],
    ["the server's own sentence", "Could not reach the Olvarn auth server.", "Could not reach the Olvarn auth server."],
    ["the general sentence when the refusal says nothing", { code: 7 }, SESSION_ERROR],
  ])("reports a refused session check with %s", async (_, refusal: unknown, shown) => {
    new FakeNative()
      .handle("auth_request", () => {
        throw refusal;
      })
      .install();
    await mount();
    expect(text("user")).toBe("none");
    expect(text("session-error")).toBe(shown);
  });

  it.each([
    ["signed in", SESSION, "ada@example.com"],
    ["signed out", null, "none"],
  ])("leaves no keyring sentence on screen once a retry reads the session (%s)", async (_, body, user) => {
    let refusal: string | null = "The system keyring is unavailable.";
    new FakeNative()
      .handle("auth_request", () => {
        if (refusal !== null) throw refusal;
        return { status: 200, body };
      })
      .install();
    await mount();
    expect(text("session-error")).toBe("The system keyring is unavailable.");
    refusal = null;
    act(() => screen.getByRole("button", { name: "retry" }).click());
    for (let i = 0; i < 5; i++) await act(settle);
    expect(text("session-error")).toBe("");
    expect(text("user")).toBe(user);
  });

  it("says the keyring waits to be unlocked and reads the session by itself once it is", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let locked = true;
      const native = new FakeNative()
        .handle("auth_request", () => {
          if (locked) throw "Waiting for the keyring to be unlocked\u2026";
          return { status: 200, body: SESSION };
        })
        .install();
      await mount();
      expect(text("session-error")).toBe("Waiting for the keyring to be unlocked\u2026");
      const asked = native.callsOf("auth_request").length;
      locked = false;
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10_000);
      });
      for (let i = 0; i < 5; i++) await act(settle);
      expect(native.callsOf("auth_request").length).toBeGreaterThan(asked);
      expect(text("session-error")).toBe("");
      expect(text("user")).toBe("ada@example.com");
    } finally {
      vi.useRealTimers();
    }
  });

  it("throws outside the provider", () => {
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Probe />)).toThrow("AuthProvider is missing.");
    } finally {
      console.error = quiet;
    }
  });
});

describe("authErrorText", () => {
  it.each([
    [{ code: "OTP_EXPIRED" }, "That code has expired. Choose Resend code for a new one."],
    [{ code: "SOMETHING_NEW", status: 429 }, "Too many tries. Wait a minute, then try again."],
    [{ code: "SOMETHING_NEW", message: "Server words." }, "Server words."],
    [{ message: "  " }, "Fallback."],
    [null, "Fallback."],
  ])("%j reads %j", (error, sentence) => {
    expect(authErrorText(error, "Fallback.")).toBe(sentence);
  });
});
