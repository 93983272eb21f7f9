import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { PageMessage } from "../components/PageMessage";
import { WelcomePage } from "./WelcomePage";
import { AuthProvider, SIGN_IN_FAILED } from "../lib/auth";
import { authClient } from "../lib/authClient";
import { authValue, fixedProviders } from "../test/accounts";
import { waitForAuthStoresAfterAll } from "../test/authStores";
import { FakeNative, settle } from "../test/fakeNative";

type Reply = { status: number; body: unknown };

/** A fake native side whose auth tunnel answers each path with the given reply (in turn, when a list). */
function tunnel(routes: Record<string, Reply | Reply[]>) {
  const native = new FakeNative();
  const queues = new Map(Object.entries(routes).map(([p, r]) => [p, Array.isArray(r) ? [...r] : r]));
  native.handle("auth_request", (args) => {
    const route = queues.get(String(args.path));
    if (route === undefined) return { status: 404, body: { message: "No route." } };
    if (!Array.isArray(route)) return route;
    return route.length > 1 ? route.shift() : route[0];
  });
  return native.install();
}

async function open() {
  const Providers = fixedProviders(authValue());
  render(
    <MemoryRouter initialEntries={["/welcome"]}>
      <Providers>
        <Routes>
          <Route path="/welcome" element={<WelcomePage />} />
          <Route path="/dashboard" element={<p>dashboard</p>} />
        </Routes>
      </Providers>
    </MemoryRouter>,
  );
  await act(settle);
}

const type = (label: string | RegExp, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
async function press(name: string) {
  fireEvent.click(screen.getByRole("button", { name }));
  for (let i = 0; i < 5; i++) await act(settle);
}

describe("welcome page", () => {
  it.each([
    [null, "Welcome to Olvarn"],
    ["yes", "Welcome back"],
  ])("greets a computer whose sign-in hint is %j with %j, under the brand mark and wordmark", async (hint, heading) => {
    if (hint !== null) localStorage.setItem("vyr.signedInHere", hint);
    tunnel({});
    await open();
    expect(screen.getByRole("heading").textContent).toBe(heading);
    const brand = document.querySelector(".welcome__brand")!;
    expect(Array.from(brand.querySelectorAll("img"), (i) => i.getAttribute("src"))).toEqual([
      "/brand/app-icon.png",
      "/brand/wordmark.png",
      "/brand/wordmark-light.png",
    ]);
  });

  it("switches to sign-in when the new address already has an account, without the details step", async () => {
    const native = tunnel({ "/email-status": { status: 200, body: { exists: true } } });
    await open();
    await press("Create an account");
    expect(screen.getByRole("heading").textContent).toBe("Create your account");
    type("Email", "  ada@example.com ");
    await press("Continue");
    expect(screen.getByRole("heading").textContent).toBe("Welcome back");
    expect(screen.getByText(/An account already exists for this email/)).toBeTruthy();
    expect(screen.queryByLabelText("First name")).toBeNull();
    expect(native.callsOf("auth_request")[0]?.args).toEqual({ path: "/email-status", method: "POST", body: { email: "ada@example.com" } });
  });

  it("refuses differing passwords without sending anything", async () => {
    const native = tunnel({ "/email-status": { status: 200, body: { exists: false } } });
    await open();
    await press("Create an account");
    type("Email", "new@example.com");
    await press("Continue");
    type("First name", "New");
    type("Last name", "Person");
    type("Password", "longenough1");
    type("Confirm password", "longenough2");
    await press("Create account");
    expect(screen.getByText("The passwords don't match. Type the same password in both fields.")).toBeTruthy();
    expect(native.callsOf("auth_request").map((c) => (c.args as { path: string }).path)).toEqual(["/email-status"]);
  });

  it("takes an unverified address to the code step without an error", async () => {
    tunnel({ "/sign-in/email": { status: 403, body: { code: "EMAIL_NOT_VERIFIED", message: "Email not verified" } } });
    await open();
    type("Email", "ada@example.com");
    type("Password", "secret-pass");
    await press("Sign in");
    expect(screen.getByRole("heading").textContent).toBe("Verify your email");
    expect(screen.getByText("Enter the six-digit code sent to ada@example.com.")).toBeTruthy();
    expect(screen.queryByText(/Email not verified/)).toBeNull();
  });

  it.each([
    [429, "Your email is verified. Wait a minute, then sign in.", "secret-pass"],
    [401, "Your email is verified. Sign in with this account's password, or choose Forgot password to set a new one.", ""],
  ])("after verifying, a second sign-in failing with %i says so and leaves the password as %j", async (status, text, password) => {
    tunnel({
      "/sign-in/email": [
        { status: 403, body: { code: "EMAIL_NOT_VERIFIED" } },
        { status, body: { message: "refused" } },
      ],
      "/email-otp/verify-email": { status: 200, body: { status: true } },
    });
    await open();
    type("Email", "ada@example.com");
    type("Password", "secret-pass");
    await press("Sign in");
    type("Email code", "12a3456");
    expect((screen.getByLabelText("Email code") as HTMLInputElement).value).toBe("123456");
    await press("Verify and continue");
    expect(screen.getByRole("heading").textContent).toBe("Welcome back");
    expect(screen.getByText(text)).toBeTruthy();
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe(password);
  });

  it("asks for the address of a reset begun with the email empty, and keeps it once the code is sent", async () => {
    const native = tunnel({ "/email-otp/request-password-reset": { status: 200, body: { success: true } } });
    await open();
    await press("Forgot password?");
    expect(screen.getByRole("heading").textContent).toBe("Reset your password");
    const field = screen.getByLabelText("Email") as HTMLInputElement;
    expect(field.readOnly).toBe(false);
    type("Email", " ada@example.com ");
    await press("Send reset code");
    const asked = native.callsOf("auth_request").map((c) => c.args as { path: string; body?: unknown });
    expect(asked.map((a) => a.path)).toEqual(["/email-otp/request-password-reset"]);
    expect(JSON.stringify(asked[0].body)).toContain('"email":"ada@example.com"');
    expect(screen.getByLabelText("Email code")).toBeTruthy();
    expect((screen.getByLabelText("Email") as HTMLInputElement).readOnly).toBe(true);
  });

  it("shows the sign-in client's code sentence for a wrong password", async () => {
    tunnel({ "/sign-in/email": { status: 401, body: { code: "INVALID_EMAIL_OR_PASSWORD", message: "Invalid" } } });
    await open();
    type("Email", "ada@example.com");
    type("Password", "nope-nope");
    await press("Sign in");
    expect(screen.getByText("That email and password don't match. Check them and retry, or choose Forgot password.")).toBeTruthy();
  });
});

describe("welcome page under the real account context", () => {
  waitForAuthStoresAfterAll();

  it("shows each failed browser sign-in's sentence, the same one again after it was dismissed", async () => {
    // The sign-in client keeps one session store for the page: start signed out and stale.
    const atom = authClient.$store.atoms.session as unknown as { get(): object; set(v: object): void } | undefined;
    if (atom) atom.set({ ...atom.get(), data: null, error: null, isPending: true });
    authClient.$store.notify("$sessionSignal");
    const native = tunnel({ "/get-session": { status: 200, body: null } });
    render(
      <MemoryRouter initialEntries={["/welcome"]}>
        <AuthProvider>
          <Routes>
            <Route path="/welcome" element={<WelcomePage />} />
          </Routes>
        </AuthProvider>
      </MemoryRouter>,
    );
    for (let i = 0; i < 5; i++) await act(settle);
    expect(screen.getByRole("heading").textContent).toBe("Welcome to Olvarn");

    // A rate-limited exchange, and one that had no answer: the native side's sentences.
    for (const sentence of [
      "Sign-in expired or could not be verified. Please try again.",
      "Sign-in expired or could not be verified. Please try again.",
      "Could not finish sign-in. Check the auth server and retry.",
    ]) {
      native.emit("vyr:auth-completed", { success: false, message: sentence });
      await act(settle);
      expect(screen.getByText(sentence).closest(".page-message--error")).not.toBeNull();
      await press("Dismiss message");
      expect(screen.queryByText(sentence)).toBeNull();
    }
    native.emit("vyr:auth-completed", { success: false, message: " " });
    await act(settle);
    expect(screen.getByText(SIGN_IN_FAILED)).toBeTruthy();
  });
});

describe("page message", () => {
  it.each(["error", "success", "info"] as const)("draws the %s mark and the dismiss button as icons, the message as its words alone", (tone) => {
    render(<PageMessage message={{ tone, text: "Done." }} onClose={() => {}} />);
    const region = screen.getByRole("status");
    expect(region.textContent).toBe("Done.");
    expect(region.querySelector(".page-message__mark svg")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Dismiss message" }).querySelector("svg")).not.toBeNull();
  });

  it("closes a success message after 6 seconds and keeps an error", () => {
    vi.useFakeTimers();
    try {
      const onClose = vi.fn();
      const { rerender } = render(<PageMessage message={{ tone: "success", text: "Done." }} onClose={onClose} />);
      act(() => vi.advanceTimersByTime(5_999));
      expect(onClose).not.toHaveBeenCalled();
      act(() => vi.advanceTimersByTime(1));
      expect(onClose).toHaveBeenCalledTimes(1);
      rerender(<PageMessage message={{ tone: "error", text: "Failed." }} onClose={onClose} />);
      act(() => vi.advanceTimersByTime(60_000));
      expect(onClose).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
