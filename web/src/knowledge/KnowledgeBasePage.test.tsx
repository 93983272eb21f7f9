import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { KnowledgeBaseRoute } from "./KnowledgeBasePage";
import { FakeNative, settle } from "../test/fakeNative";
import { namesWithoutLabel } from "../test/names";
import { BASE_ID, documentRecord } from "../test/recordFixtures";

const base = (over: Record<string, unknown> = {}) => ({
  id: BASE_ID,
  name: "Pricing",
  description: "",
  documentCount: 2,
  readyCount: 1,
  processingCount: 0,
  failedCount: 1,
  tokenCount: 500,
  createdAt: "2026-12-01T00:00:00Z",
  updatedAt: "2026-12-01T00:00:00Z",
  ...over,
});

const kept = documentRecord({ id: "7e8f9a0b-1c2d-4e3f-8a4b-000000000001", name: "kept.pdf", kind: "pdf", status: "failed", failure: "timeout", retryable: true, pageCount: 3 });
const gone = documentRecord({ id: "7e8f9a0b-1c2d-4e3f-8a4b-000000000002", name: "gone.docx", kind: "docx", status: "failed", failure: "corrupt", retryable: false });

async function open(handler: (args: Record<string, unknown>) => unknown) {
  new FakeNative().install().handle("api_request", handler);
  render(
    <MemoryRouter initialEntries={[`/knowledge-base/${BASE_ID}`]}>
      <Routes>
        <Route path="/knowledge-base/:id" element={<KnowledgeBaseRoute />} />
      </Routes>
    </MemoryRouter>,
  );
  await act(settle);
}

afterEach(() => FakeNative.uninstall());

describe("knowledge-base page", () => {
  it("names every control with the label it shows, the title that opens its details too", async () => {
    await open(() => ({ status: 200, body: { knowledgeBase: base(), documents: [kept, gone] } }));
    expect(namesWithoutLabel(document.body)).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Pricing, edit name and description" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("offers retry only for failed documents the server can retry, and retries in place", async () => {
    await open((args) => {
      if (args.method === "POST") return { status: 200, body: { document: { ...kept, status: "processing", failure: null, retryable: false } } };
      return { status: 200, body: { knowledgeBase: base(), documents: [kept, gone] } };
    });
    expect(screen.getByText("Reading this file took too long. Try a smaller file.")).toBeTruthy();
    expect(screen.getByText("PDF · 3 pages")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry gone.docx" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Retry kept.pdf" }));
    await act(settle);
    expect(screen.getByText("Indexing kept.pdf again.")).toBeTruthy();
    const row = document.querySelector(`tr[data-document="${kept.id}"]`) as HTMLElement;
    expect(within(row).getByText("Processing")).toBeTruthy();
    expect(within(row).getByText("Not counted yet")).toBeTruthy();
  });

  it("drops a document another window removed when it is retried", async () => {
    await open((args) => {
      if (args.method === "POST") return { status: 404, body: { reason: "document-not-found" } };
      return { status: 200, body: { knowledgeBase: base(), documents: [kept, gone] } };
    });
    fireEvent.click(screen.getByRole("button", { name: "Retry kept.pdf" }));
    await act(settle);
    expect(screen.getByText("That document no longer exists.")).toBeTruthy();
    expect(document.querySelector(`tr[data-document="${kept.id}"]`)).toBeNull();
    expect(screen.getByText("1 of 100")).toBeTruthy();
  });

  it.each([
    [500, "500", "1% of capacity used", false],
    [50_000, "48000", "Over capacity. Agents will get the most relevant parts.", true],
  ])("shows the capacity meter of %i tokens in the add dialog's footer", async (tokens, now, text, over) => {
    await open(() => ({ status: 200, body: { knowledgeBase: base({ tokenCount: tokens }), documents: [kept, gone] } }));
    fireEvent.click(screen.getByRole("button", { name: "Add content" }));
    const footer = screen.getByRole("dialog").querySelector("footer") as HTMLElement;
    const meter = within(footer).getByRole("meter", { name: "Capacity used" });
    expect(meter.getAttribute("aria-valuenow")).toBe(now);
    expect(meter.closest(".meter")?.classList.contains("meter--over")).toBe(over);
    expect(within(footer).getByText(text)).toBeTruthy();
    expect(within(footer).getByText("0 files selected")).toBeTruthy();
  });

  it("shows the missing state for a base the server no longer has", async () => {
    await open(() => ({ status: 404, body: { reason: "knowledge-base-not-found" } }));
    expect(screen.getByText("That knowledge base no longer exists.")).toBeTruthy();
    expect(screen.getByRole("link", { name: "Back to knowledge bases" }).getAttribute("href")).toBe("/knowledge-base");
  });
});
