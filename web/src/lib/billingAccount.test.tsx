import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AuthContextProvider } from "./auth";
import { BillingAccountProvider, EXPECT_LIMIT_MS, EXPECT_POLL_MS, useBillingAccount, type BillingAccountValue } from "./billingAccount";
import { accountRecord } from "../test/billingFixtures";
import { authValue, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";

let latest: BillingAccountValue | null = null;
function Probe() {
  latest = useBillingAccount();
  return <p data-testid="state">{`${latest.state} ${latest.me?.revision ?? "-"} ${latest.expecting ? "expecting" : "idle"}`}</p>;
}

function mount() {
  return render(
    <AuthContextProvider value={authValue({ session: user() })}>
      <BillingAccountProvider>
        <Probe />
      </BillingAccountProvider>
    </AuthContextProvider>,
  );
}

const shown = () => screen.getByTestId("state").textContent;

describe("billing account provider", () => {
  afterEach(() => vi.useRealTimers());

  it("shows an account whose plan status is unknown as unavailable", async () => {
    new FakeNative().handle("api_request", () => ({ status: 200, body: accountRecord({ plan: { status: "paused" } }) })).install();
    mount();
    await act(settle);
    expect(shown()).toBe("unavailable - idle");
  });

  it("keeps what is shown when a quiet refresh fails", async () => {
    let fail = false;
    new FakeNative()
      .handle("api_request", () => {
        if (fail) throw "Could not reach Olvarn's server. Check your connection and retry.";
        return { status: 200, body: accountRecord() };
      })
      .install();
    mount();
    await act(settle);
    expect(shown()).toBe("ready r1 idle");
    fail = true;
    await act(async () => {
      expect(await latest?.refresh({ quiet: true })).toBeNull();
    });
    expect(shown()).toBe("ready r1 idle");
    await act(async () => {
      await latest?.refresh();
    });
    expect(shown()).toBe("unavailable - idle");
  });

  it("polls after a purchase until the revision changes", async () => {
    vi.useFakeTimers();
    let revision = "r1";
    const native = new FakeNative().handle("api_request", () => ({ status: 200, body: { ...accountRecord(), revision } })).install();
    mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => latest?.expectChange());
    expect(shown()).toBe("ready r1 expecting");
    await act(() => vi.advanceTimersByTimeAsync(EXPECT_POLL_MS * 2));
    expect(shown()).toBe("ready r1 expecting");
    revision = "r2";
    await act(() => vi.advanceTimersByTimeAsync(EXPECT_POLL_MS));
    expect(shown()).toBe("ready r2 idle");
    const loads = native.callsOf("api_request").length;
    await act(() => vi.advanceTimersByTimeAsync(EXPECT_POLL_MS * 3));
    expect(native.callsOf("api_request").length).toBe(loads);
  });

  it("stops waiting after ten minutes without a change", async () => {
    vi.useFakeTimers();
    new FakeNative().handle("api_request", () => ({ status: 200, body: accountRecord() })).install();
    mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => latest?.expectChange());
    await act(() => vi.advanceTimersByTimeAsync(EXPECT_LIMIT_MS - EXPECT_POLL_MS));
    expect(shown()).toBe("ready r1 expecting");
    await act(() => vi.advanceTimersByTimeAsync(EXPECT_POLL_MS));
    expect(shown()).toBe("ready r1 idle");
  });
});
