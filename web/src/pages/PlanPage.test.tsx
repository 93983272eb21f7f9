import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import PlanPage, { describeIntent, pageStatus } from "./PlanPage";
import { DEFAULT_CATALOG, parseBillingAccount, type BillingAccount } from "../lib/billing";
import { readCheckoutIntent, writeCheckoutIntent } from "../lib/storage";
import { accountRecord } from "../test/billingFixtures";
import { authValue, billingValue, fixedProviders, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";

const extraOff = { enabled: false, capCents: null, centsPerHour: 100, usedMinutes: 0, spentCents: 0, remainingMinutes: 0 };
const account = (overrides: Parameters<typeof accountRecord>[0] = {}) => parseBillingAccount(accountRecord(overrides)) as BillingAccount;

async function open(me: BillingAccount, expectChange = () => {}) {
  const Providers = fixedProviders(authValue({ session: user() }), billingValue({ state: "ready", me, expectChange }));
  render(
    <MemoryRouter>
      <Providers>
        <PlanPage />
      </Providers>
    </MemoryRouter>,
  );
  await act(settle);
}

describe("plan page", () => {
  it.each([
    [{ kind: "payment", from: "r1" }, true, "r1", "Waiting for your payment to be confirmed…", false],
    [{ kind: "billing", from: "r1" }, true, "r1", "Manage billing opened in your browser. Changes show here once they're saved.", false],
    [{ kind: "billing", from: "r1" }, false, "r2", "Your plan and usage are up to date.", false],
    [{ kind: "payment", from: "r1" }, false, "r2", "Payment confirmed. Your plan and usage are up to date.", false],
    [{ kind: "payment", from: "r1" }, false, "r1", "Olvarn hasn't seen your payment yet. If you finished paying, check again in a minute.", true],
    [{ kind: "billing", from: "r1" }, false, "r1", "last refresh", false],
  ] as const)("expectation %j, waiting %s, revision %s: %j", (expected, waiting, revision, text, checkAgain) => {
    const me = { ...account(), revision };
    expect(pageStatus(expected, waiting, me, "last refresh")).toEqual({ text, checkAgain });
  });

  it("describes purchasable intents only", () => {
    expect(describeIntent({ kind: "plan", planId: "max", interval: "year" }, DEFAULT_CATALOG, "pro")).toBe("the Max plan, billed yearly");
    expect(describeIntent({ kind: "plan", planId: "pro", interval: "month" }, DEFAULT_CATALOG, "pro")).toBeNull();
    expect(describeIntent({ kind: "plan", planId: "free", interval: "month" }, DEFAULT_CATALOG, "pro")).toBeNull();
    expect(describeIntent({ kind: "pack", packId: "hours-10" }, DEFAULT_CATALOG, "pro")).toBe("10 hours of transcription");
  });

  it("drops a stored intent for the current plan without a word", async () => {
    new FakeNative().install();
    writeCheckoutIntent({ kind: "plan", planId: "pro", interval: "month" });
    await open(account());
    expect(readCheckoutIntent()).toBeNull();
    expect(screen.queryByText(/before signing in/)).toBeNull();
  });

  it("refuses a cap above the limit and sends nothing for extra usage without a cap", async () => {
    const native = new FakeNative().install();
    await open(account({ transcription: { extra: extraOff } }));
    fireEvent.click(screen.getByRole("switch", { name: "Extra usage" }));
    await act(settle);
    expect(screen.getByText("Set a monthly spending cap to turn on extra usage.")).toBeTruthy();
    expect(screen.getByText("Enter a monthly spending cap.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText(/Monthly spending cap/), { target: { value: "$1,250" } });
    fireEvent.click(screen.getByRole("button", { name: "Save cap" }));
    await act(settle);
    expect(screen.getByText("Set a cap of at most $500.00.")).toBeTruthy();
    expect(native.callsOf("api_request")).toEqual([]);
  });

  it("saves a cap and says so", async () => {
    const native = new FakeNative().handle("api_request", () => ({ status: 200, body: { extraUsage: { enabled: false, capCents: 1250 } } })).install();
    await open(account({ transcription: { extra: extraOff } }));
    fireEvent.change(screen.getByLabelText(/Monthly spending cap/), { target: { value: "12.5" } });
    fireEvent.click(screen.getByRole("button", { name: "Save cap" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(screen.getByText("Monthly spending cap saved: $12.50.")).toBeTruthy();
    expect(native.callsOf("api_request")[0]?.args).toEqual({ method: "PATCH", path: "/billing/extra-usage", body: { enabled: false, capCents: 1250 } });
  });

  it("opens the billing portal in the browser and waits for the change", async () => {
    let expecting = 0;
    const native = new FakeNative().handle("open_billing", () => null).install();
    await open(account(), () => void expecting++);
    fireEvent.click(screen.getByRole("button", { name: "Manage billing" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(native.callsOf("open_billing").map((c) => c.args)).toEqual([{ request: { kind: "portal" } }]);
    expect(expecting).toBe(1);
  });
});
