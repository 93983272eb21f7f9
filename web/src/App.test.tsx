import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import { captureVoucher } from "./boot";
import { readVoucher } from "./lib/storage";
import { FakeNative, settle } from "./test/fakeNative";

describe("boot page", () => {
  it("shows the name and, in the desktop shell, the program version", async () => {
    const native = new FakeNative().handle("plugin:app|version", () => "1.4.0").install();
    window.location.hash = "#/somewhere/unknown";
    render(<App />);
    await act(settle);
    expect(screen.getByRole("heading", { name: "Olvarn" })).toBeTruthy();
    expect(screen.getByText("Version 1.4.0")).toBeTruthy();
    expect(window.location.hash).toBe("#/");
    expect(native.calls.map((call) => call.cmd)).toEqual(["plugin:app|version"]);
  });

  it("shows no version when it cannot be read", async () => {
    new FakeNative()
      .handle("plugin:app|version", () => {
        throw "Command plugin:app|version not allowed by ACL";
      })
      .install();
    render(<App />);
    await act(settle);
    expect(screen.getByRole("heading", { name: "Olvarn" })).toBeTruthy();
    expect(screen.queryByText(/^Version/)).toBeNull();
  });

  it("asks nothing of a native side in the website build", async () => {
    const native = new FakeNative().install({ desktop: false });
    render(<App />);
    await act(settle);
    expect(screen.getByRole("heading", { name: "Olvarn" })).toBeTruthy();
    expect(native.calls).toEqual([]);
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
