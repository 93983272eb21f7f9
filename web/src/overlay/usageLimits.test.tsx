import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { parseBillingAccount, type BillingAccount } from "../lib/billing";
import { BillingContextProvider } from "../lib/billingAccount";
import { billingValue } from "../test/accounts";
import { accountRecord } from "../test/billingFixtures";
import { FakeNative, settle } from "../test/fakeNative";
import type { VyrStatus } from "./vyrs";
import { INITIAL_LISTENING_STATUS, type ListeningStatus } from "./listening";
import { TRANSCRIPTION_BACK, useUsageLimits } from "./usageLimits";

afterEach(() => FakeNative.uninstall());

const account = (revision: string, answers: object, transcription: object = {}): BillingAccount =>
  parseBillingAccount({ ...accountRecord({ answers, transcription }), revision })!;

describe("usage limits in the overlay", () => {
  it("tells the card task once when a newer summary shows answers again", async () => {
    const native = new FakeNative().install();
    native.handle("refresh_usage_limits", () => null);
    const limit = { answers: false, reason: "answers-used-up", message: "Answers are used up." };
    const out = account("r1", { available: false, unlimited: false, included: 50, remaining: 0 });
    let me: BillingAccount | null = out;
    const Wrapper = ({ children }: { children: ReactNode }) => (
      <BillingContextProvider value={billingValue({ state: "ready", me, refresh: async () => me })}>{children}</BillingContextProvider>
    );
    const view = renderHook((p: { limit: VyrStatus["limit"] }) => useUsageLimits({ native: true, status: INITIAL_LISTENING_STATUS, vyrLimit: p.limit }), {
      initialProps: { limit },
      wrapper: Wrapper,
    });
    await act(async () => void (await settle()));
    // The same revision, or a newer one still without answers, tells nothing.
    me = account("r2", { available: false, unlimited: false, included: 50, remaining: 0 });
    view.rerender({ limit });
    await act(async () => void (await settle()));
    expect(native.callsOf("refresh_usage_limits")).toHaveLength(0);
    const back = account("r3", { available: true, unlimited: false, included: 100, remaining: 50 });
    me = back;
    view.rerender({ limit });
    view.rerender({ limit });
    await act(async () => void (await settle()));
    expect(native.callsOf("refresh_usage_limits")).toHaveLength(1);
    expect(view.result.current.answersText).toBeNull();
  });

  it("blocks the channels during a limit pause until a refresh shows transcription again", async () => {
    new FakeNative().install();
    const paused: ListeningStatus = { ...INITIAL_LISTENING_STATUS, state: "paused", pauseReason: "limit", revision: 7, message: "Hours are used up." };
    const used = account("r1", {}, { available: false });
    let current = used;
    const view = renderHook(() => useUsageLimits({ native: true, status: paused, vyrLimit: undefined }), {
      
      wrapper: ({ children }: { children: ReactNode }) => (
        <BillingContextProvider value={billingValue({ state: "ready", me: current, refresh: async () => current })}>
          {children}
        </BillingContextProvider>
      ),
    });
    await act(async () => void (await settle()));
    expect(view.result.current.blockedText).toBe("Hours are used up.");
    expect(view.result.current.notice).toBe("Hours are used up.");
    current = account("r2", {}, { available: true });
    view.rerender({ me: current });
    await act(async () => void (await settle()));
    expect(view.result.current.blockedText).toBeNull();
    expect(view.result.current.notice).toBe(TRANSCRIPTION_BACK);
  });
});
