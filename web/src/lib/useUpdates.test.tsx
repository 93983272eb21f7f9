import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { UpdateToast } from "../components/UpdateViews";
import { registerPendingWork } from "./pendingWork";
import { resetUpdateMemory, UpdateProvider } from "./useUpdates";
import { FakeNative, settle } from "../test/fakeNative";

const status = (revision: number, version: string | null, extra: object = {}) => ({
  revision,
  state: version ? "available" : "idle",
  currentVersion: "1.5.0",
  buildCommit: "dev",
  available: version ? { version, notes: null, date: null } : null,
  progress: null,
  message: null,
  checkedAt: null,
  ...extra,
});

async function mount() {
  const view = render(
    <UpdateProvider>
      <UpdateToast />
    </UpdateProvider>,
  );
  for (let i = 0; i < 3; i++) await act(settle);
  return view;
}

const toastTitle = () => screen.queryByRole("region", { name: "Update" })?.querySelector("h2")?.textContent ?? null;

describe("update provider", () => {
  beforeEach(() => resetUpdateMemory());

  it("keeps a postponed version hidden and offers the next one", async () => {
    const native = new FakeNative().handle("get_update_status", () => status(1, "1.6.0")).install();
    await mount();
    expect(toastTitle()).toBe("Olvarn 1.6.0 is available");
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(toastTitle()).toBeNull();
    native.emit("vyr:update-status", status(2, "1.6.0"));
    await act(settle);
    expect(toastTitle()).toBeNull();
    native.emit("vyr:update-status", status(3, "1.6.1"));
    await act(settle);
    expect(toastTitle()).toBe("Olvarn 1.6.1 is available");
    native.emit("vyr:update-status", status(2, null));
    await act(settle);
    expect(toastTitle()).toBe("Olvarn 1.6.1 is available");
  });

  it("does not download while the library has unsaved work", async () => {
    const native = new FakeNative().handle("get_update_status", () => status(1, "1.6.0")).handle("download_update", () => status(2, "1.6.0", { state: "downloading" })).install();
    const stop = registerPendingWork(() => false, "Save or discard the open note first.");
    try {
      await mount();
      fireEvent.click(screen.getByRole("button", { name: "Update now" }));
      for (let i = 0; i < 3; i++) await act(settle);
      expect(toastTitle()).toBe("The update hasn't started");
      expect(screen.getByText("Save or discard the open note first.")).toBeTruthy();
      expect(native.callsOf("download_update")).toEqual([]);
    } finally {
      stop();
    }
  });

  it("installs once the requested download has finished", async () => {
    const native = new FakeNative()
      .handle("get_update_status", () => status(1, "1.6.0"))
      .handle("download_update", () => status(2, "1.6.0", { state: "downloading", progress: { downloaded: 0, total: 100 } }))
      .handle("install_update", () => status(4, "1.6.0", { state: "installing" }))
      .install();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    for (let i = 0; i < 3; i++) await act(settle);
    expect(toastTitle()).toBe("Downloading Olvarn 1.6.0");
    native.emit("vyr:update-status", status(3, "1.6.0", { state: "downloaded" }));
    for (let i = 0; i < 4; i++) await act(settle);
    expect(native.callsOf("install_update")).toHaveLength(1);
    expect(toastTitle()).toBe("Installing Olvarn 1.6.0");
  });

  it("closes a failed install that no retry can mend, offering no retry", async () => {
    const message = "This update can't run on this computer, so Olvarn kept the version you have.";
    const native = new FakeNative()
      .handle("get_update_status", () => status(1, "1.6.0", { state: "downloaded" }))
      .handle("install_update", () => status(2, "1.6.0", { state: "installing" }))
      .install();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    for (let i = 0; i < 3; i++) await act(settle);
    native.emit("vyr:update-status", status(3, "1.6.0", { state: "error", message, retry: false }));
    await act(settle);
    expect(toastTitle()).toBe("The update didn't finish");
    expect(screen.getByText(message)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(settle);
    expect(toastTitle()).toBeNull();
    expect(native.callsOf("install_update")).toHaveLength(1);
    expect(native.callsOf("download_update")).toEqual([]);
  });

  it("says once per run that the program was updated", async () => {
    localStorage.setItem("vyr.lastVersion", "1.5.0");
    new FakeNative().handle("get_update_status", () => status(1, null, { currentVersion: "1.5.1" })).install();
    const first = await mount();
    expect(toastTitle()).toBe("Updated to Olvarn 1.5.1");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    first.unmount();
    await mount();
    expect(toastTitle()).toBeNull();
    expect(localStorage.getItem("vyr.lastVersion")).toBe("1.5.1");
  });

  it("shows nothing on the next start after the update", async () => {
    localStorage.setItem("vyr.lastVersion", "1.5.1");
    new FakeNative().handle("get_update_status", () => status(1, null, { currentVersion: "1.5.1" })).install();
    await mount();
    expect(toastTitle()).toBeNull();
  });
});
