// The dialogs of the records pages, the start of a session and the library, all drawn on the one
// modal: over its backdrop, focus inside from the start and held there, Escape closing them, and
// a dialog whose request is running staying open.

import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { focusableIn } from "./Modal";
import { ConfirmDialog, DetailsDialog, Dialog } from "./PageParts";
import { AgentDialog, StartTeleVyrDialog } from "./StartDialogs";
import { InstructionsDialog } from "../agents/AgentDialogs";
import { parseAgent } from "../agents/agentModel";
import { LibraryBackendContext } from "../library/backend";
import { DeleteDialog, NameDialog } from "../library/dialogs";
import { createMemoryBackend } from "../library/memoryBackend";
import { agentRecord } from "../test/recordFixtures";
import { FakeNative, settle } from "../test/fakeNative";

const never = () => new Promise<never>(() => {});
const details = { name: "Board prep", description: "" };

/** Each dialog, by the role and name it is found by, with the close it is given. */
const DIALOGS: [string, "dialog" | "alertdialog", (onClose: () => void) => ReactElement][] = [
  ["Rename meeting", "dialog", (onClose) => <Dialog title="Rename meeting" onClose={onClose}><form><input aria-label="Title" /><button type="submit">Save</button></form></Dialog>],
  ["Delete this agent?", "dialog", (onClose) => <ConfirmDialog title="Delete this agent?" body="Gone for good." action="Delete" busyAction="Deleting…" onConfirm={never} onClose={onClose} />],
  ["New agent", "dialog", (onClose) => <DetailsDialog title="New agent" submit="Create agent" busySubmit="Creating…" initial={details} placeholders={details} validate={() => ({})} onSubmit={never} onClose={onClose} />],
  ["Edit instructions", "dialog", (onClose) => <InstructionsDialog agent={parseAgent(agentRecord())!} onSubmit={never} onClose={onClose} />],
  ["Choose an agent", "dialog", (onClose) => <AgentDialog userId="u1" script={null} onClose={onClose} />],
  ["Start TeleVyr", "dialog", (onClose) => <StartTeleVyrDialog script={null} onClose={onClose} />],
  ["Rename file", "dialog", (onClose) => <NameDialog title="Rename file" initial="Call" submit="Rename" file onSubmit={never} onClose={onClose} />],
  ["Delete file?", "alertdialog", (onClose) => <DeleteDialog title="Delete file?" name="Call" folder={false} onConfirm={never} onClose={onClose} />],
];

async function show(element: ReactElement) {
  new FakeNative()
    .handle("api_request", () => ({ status: 200, body: { agents: [] } }))
    .handle("list_capture_sources", () => [])
    .install();
  render(
    <LibraryBackendContext.Provider value={createMemoryBackend({ scripts: { "pitch.md": "Hello" } })}>
      <MemoryRouter>{element}</MemoryRouter>
    </LibraryBackendContext.Provider>,
  );
  for (let i = 0; i < 4; i++) await act(settle);
}

describe("every dialog on the one modal", () => {
  it.each(DIALOGS)("%s: over the backdrop, focus held inside, closed by Escape", async (name, role, make) => {
    const onClose = vi.fn();
    await show(make(onClose));
    const dialog = screen.getByRole(role, { name });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(screen.getByTestId("modal-backdrop").contains(dialog)).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);

    const items = focusableIn(dialog);
    const first = items[0]!;
    const last = items[items.length - 1]!;
    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);

    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Choose an agent", (onClose: () => void) => <AgentDialog userId="u1" script={null} onClose={onClose} />],
    ["Start TeleVyr", (onClose: () => void) => <StartTeleVyrDialog script={null} onClose={onClose} />],
  ] as const)("%s shows the mascot as its picture, hidden from assistive technology", async (name, make) => {
    await show(make(() => {}));
    const pictures = Array.from(screen.getByRole("dialog", { name }).querySelectorAll("img.mascot"));
    expect(pictures.map((p) => [p.getAttribute("alt"), p.getAttribute("aria-hidden")])).toEqual([["", "true"]]);
  });

  it.each([
    ["Delete this agent?", "dialog", "Delete", (onClose: () => void) => <ConfirmDialog title="Delete this agent?" body="Gone for good." action="Delete" busyAction="Deleting…" onConfirm={never} onClose={onClose} />],
    ["Rename file", "dialog", "Rename", (onClose: () => void) => <NameDialog title="Rename file" initial="Call" submit="Rename" file onSubmit={never} onClose={onClose} />],
    ["Delete file?", "alertdialog", "Delete", (onClose: () => void) => <DeleteDialog title="Delete file?" name="Call" folder={false} onConfirm={never} onClose={onClose} />],
  ] as const)("%s stays open on Escape and the backdrop while its request runs", async (name, role, action, make) => {
    const onClose = vi.fn();
    await show(make(onClose));
    fireEvent.click(screen.getByRole("button", { name: action }));
    await act(settle);
    const dialog = screen.getByRole(role, { name });
    fireEvent.keyDown(dialog, { key: "Escape" });
    const backdrop = screen.getByTestId("modal-backdrop");
    fireEvent.pointerDown(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole(role, { name })).toBe(dialog);
  });

  it("starts a rename with the name field focused and its text selected", async () => {
    await show(<NameDialog title="Rename file" initial="Call" submit="Rename" file={false} onSubmit={never} onClose={() => {}} />);
    const field = screen.getByRole("textbox", { name: "Name" }) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 4]);
  });
});
