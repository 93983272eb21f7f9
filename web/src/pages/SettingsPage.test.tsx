import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";

// The page is large: queries by text.
import { SettingsPage, NAME_RULE } from "./SettingsPage";
import { DESKTOP_RULE, saveBinding } from "../components/ShortcutEditor";
import { DEFAULT_BINDINGS, saveBindings, SHORTCUT_ACTIONS } from "../lib/shortcuts";
import { authValue, fixedProviders, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";
import type { AuthContextValue } from "../lib/auth";
import { hidingClaims, readText } from "../test/privacyClaims";

async function open(auth: AuthContextValue) {
  const Providers = fixedProviders(auth);
  render(
    <MemoryRouter>
      <Providers>
        <SettingsPage />
      </Providers>
    </MemoryRouter>,
  );
  for (let i = 0; i < 4; i++) await act(settle);
}

const action = (id: string) => SHORTCUT_ACTIONS.find((a) => a.id === id)!;

describe("settings page", () => {
  it("shows only the device sections signed out", async () => {
    new FakeNative().install({ desktop: false });
    await open(authValue());
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    expect(within(nav).getAllByRole("link").map((a) => a.textContent)).toEqual(["Appearance", "Keybindings", "Notes and scripts", "About"]);
    expect(screen.getByText("Global shortcuts work in the Olvarn desktop app. You can preview the other shortcuts here.")).toBeTruthy();
  });

  it("refuses a name of spaces without sending it, and shows a stored transcript window outside the list as 30 seconds", async () => {
    localStorage.setItem("vyr.transcriptWindow", "45");
    const native = new FakeNative().install();
    await open(authValue({ session: user() }));
    fireEvent.change(screen.getByLabelText("First name"), { target: { value: "   " } });
    fireEvent.click(screen.getByText("Save name"));
    expect(await screen.findByText(NAME_RULE)).toBeTruthy();
    expect(native.callsOf("api_request")).toEqual([]);
    expect((screen.getByLabelText("Transcript to send") as HTMLSelectElement).selectedOptions[0]?.textContent).toBe("Last 30 sec");
    expect((screen.getByLabelText("First name") as HTMLInputElement).maxLength).toBe(80);
  });

  it("keeps the deletion form open with the sentence for a wrong code", async () => {
    const native = new FakeNative()
      .handle("api_request", () => ({ status: 200, body: { sent: true } }))
      .handle("delete_account", () => ({ status: 400, body: { reason: "invalid-code" } }))
      .install();
    await open(authValue({ session: user() }));
    fireEvent.click(screen.getByText("Delete account", { selector: "button" }));
    expect(await screen.findByText("Check your account email for a six-digit deletion code.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Deletion code"), { target: { value: "123456" } });
    fireEvent.click(screen.getByText("Confirm permanent deletion"));
    expect(await screen.findByText("The code is invalid or expired.")).toBeTruthy();
    expect(screen.getByLabelText("Deletion code")).toBeTruthy();
    expect(screen.getByText("Resend deletion code", { selector: "button" })).toBeTruthy();
    expect(native.callsOf("delete_account").map((c) => c.args)).toEqual([{ code: "123456" }]);
  });

  it("promises no hiding from screen share before a session has asked the desktop", async () => {
    new FakeNative().install();
    await open(authValue({ session: user() }));
    expect(screen.getByRole("navigation", { name: "Settings sections" }).textContent).toContain("Privacy");
    expect(hidingClaims(readText(document.body))).toEqual([]);
  });

  it("names the key Meta stands for here and the keys other programs lose while a session runs", async () => {
    new FakeNative().install();
    await open(authValue());
    const section = () => readText(document.getElementById("keybindings")!);
    expect(section()).toContain("Meta is the Super key.");
    expect(section()).not.toContain("Windows");
    expect(section()).toContain(
      "While a session runs, Olvarn takes Ctrl+Shift+U (typing a character by its Unicode code), Ctrl+Shift+C (copy in terminals) " +
        "and Ctrl+Shift+V (paste in terminals) from every other program. Change them below to give them back.",
    );
    // A key moved elsewhere is no longer named; with none of them bound, the sentence goes.
    act(() => saveBindings({ ...DEFAULT_BINDINGS, copyAnswer: "Alt+Shift+C" }));
    expect(section()).toContain("Olvarn takes Ctrl+Shift+U (typing a character by its Unicode code) and Ctrl+Shift+V (paste in terminals) from");
    act(() => saveBindings({ ...DEFAULT_BINDINGS, copyAnswer: "Alt+Shift+C", followUp: "Alt+Shift+V", televyrPlay: "Alt+Shift+U" }));
    expect(section()).not.toContain("Olvarn takes");
  });

  it("takes the native side's desktop bindings into local storage when they differ", async () => {
    new FakeNative().handle("get_global_shortcuts", () => ({ ...DEFAULT_BINDINGS, screenshot: "Alt+Shift+S" })).install();
    await open(authValue());
    await waitFor(() => expect(JSON.parse(localStorage.getItem("vyr.shortcuts") ?? "{}").screenshot).toBe("Alt+Shift+S"));
    await waitFor(() => expect(within(screen.getByText("Add screenshot").closest("tr")!).getByText("Alt+Shift+S")).toBeTruthy());
  });
});

describe("saving a binding", () => {
  it.each([
    ["answer", "Z", "Use two or three different keys."],
    ["copyAnswer", "Shift+A", DESKTOP_RULE],
    ["screenshot", "Ctrl+Shift+1", DESKTOP_RULE],
    ["answer", "Ctrl+Shift+X", "Ctrl+Shift+X is already assigned to another action."],
    ["answer", "Shift+A", "Suggest an answer shortcut saved."],
  ])("%s ← %s: %s", async (id, binding, message) => {
    new FakeNative().install({ desktop: false });
    const result = await saveBinding({ ...DEFAULT_BINDINGS }, action(id), binding);
    expect(result.message).toBe(message);
  });

  it("registers desktop actions natively first and keeps the local binding when that is refused", async () => {
    const native = new FakeNative()
      .handle("set_global_shortcut", () => {
        throw "Another program already uses Ctrl+Alt+K.";
      })
      .install();
    const result = await saveBinding({ ...DEFAULT_BINDINGS }, action("screenshot"), "Ctrl+Alt+K");
    expect([result.ok, result.message, result.bindings.screenshot]).toEqual([false, "Another program already uses Ctrl+Alt+K.", "Ctrl+Shift+X"]);
    expect(native.callsOf("set_global_shortcut").map((c) => c.args)).toEqual([{ action: "screenshot", binding: "Ctrl+Alt+K" }]);
    expect(localStorage.getItem("vyr.shortcuts")).toBeNull();
  });
});
