import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../test/fakeNative";
import type { Citation } from "./vyrs";
import { fetchSourceExcerpt, highlightQuote, parseSourceExcerpt, SOURCE_RETRY_MESSAGE, sourceChips } from "./citationSource";
import { SourceDialog } from "./SourceDialog";

const KB = "5d1c2b3a-0000-4000-8000-000000000001";
const DOC = "7e8f9a0b-0000-4000-8000-000000000002";
const good = { name: "Guide", kind: "pdf", text: "Step one.\nTurn the  key\tslowly, then wait.", quote: "Turn the key slowly", page: 4, heading: "Setup" };

function citation(over: Partial<Citation> = {}): Citation {
  return {
    sourceRef: "S1",
    quote: "Turn the key slowly",
    page: 4,
    heading: "Setup",
    source: { sourceRef: "S1", knowledgeBaseId: KB, documentId: DOC, name: "Guide", indexRevision: 3, chunkPosition: 7 },
    ...over,
  };
}

describe("source excerpt replies", () => {
  it.each<[string, unknown, boolean]>([
    ["a complete reply", { source: good }, true],
    ["a null page and empty kind, text and heading", { source: { ...good, page: null, kind: "", text: "", heading: "" } }, true],
    ["the longest fields", { source: { ...good, name: "n".repeat(1024), kind: "k".repeat(40), text: "t".repeat(5600), quote: "q".repeat(4000), heading: "h".repeat(300) } }, true],
    ["no source record", good, false],
    ["a blank name", { source: { ...good, name: "  " } }, false],
    ["a name too long", { source: { ...good, name: "n".repeat(1025) } }, false],
    ["a kind too long", { source: { ...good, kind: "k".repeat(41) } }, false],
    ["a text too long", { source: { ...good, text: "t".repeat(5601) } }, false],
    ["a blank quote", { source: { ...good, quote: "\n" } }, false],
    ["a quote too long", { source: { ...good, quote: "q".repeat(4001) } }, false],
    ["page 0", { source: { ...good, page: 0 } }, false],
    ["page 100,001", { source: { ...good, page: 100_001 } }, false],
    ["a fractional page", { source: { ...good, page: 2.5 } }, false],
    ["a page as text", { source: { ...good, page: "4" } }, false],
    ["a heading too long", { source: { ...good, heading: "h".repeat(301) } }, false],
    ["a missing heading", { source: { ...good, heading: undefined } }, false],
    ["a text that is not a string", { source: { ...good, text: 5 } }, false],
  ])("%s", (_name, body, usable) => {
    expect(parseSourceExcerpt(body) !== null).toBe(usable);
  });

  it("counts characters, not UTF-16 units", () => {
    expect(parseSourceExcerpt({ source: { ...good, kind: "😀".repeat(40) } })).not.toBeNull();
  });
});

describe("fetching a citation's source", () => {
  it("posts the citation's place to the document's source route", async () => {
    const native = new FakeNative().handle("api_request", () => ({ status: 200, body: { source: good } })).install();
    await expect(fetchSourceExcerpt(citation())).resolves.toEqual(good);
    expect(native.callsOf("api_request").map((c) => c.args)).toEqual([
      {
        method: "POST",
        path: `/knowledge-bases/${KB}/documents/${DOC}/source`,
        body: { indexRevision: 3, chunkPosition: 7, quote: "Turn the key slowly", page: 4, heading: "Setup" },
      },
    ]);
  });

  it.each([
    [404, { reason: "document-not-found" }, "Source no longer available."],
    [409, { reason: "index-changed" }, "Document changed. Ask again to view its current source."],
    [401, null, "Your session expired. Sign in again."],
    [403, null, "Your session expired. Sign in again."],
    [500, null, SOURCE_RETRY_MESSAGE],
    [200, { source: { ...good, page: 0 } }, SOURCE_RETRY_MESSAGE],
  ])("status %d shows its sentence", async (status, body, text) => {
    new FakeNative().handle("api_request", () => ({ status, body })).install();
    await expect(fetchSourceExcerpt(citation())).rejects.toThrow(text);
  });
});

describe("quote highlighting", () => {
  it.each([
    ["runs of white space match any run", good.text, good.quote, "Turn the  key\tslowly"],
    ["the quote's own white space is collapsed", "a b c", "  a\n\n b ", "a b"],
    ["special characters are literal", "cost (in $) is 3.5+1", "(in $) is 3.5+1", "(in $) is 3.5+1"],
    ["no match", "something else", "Turn the key", null],
  ])("%s", (_name, text, quote, match) => {
    const parts = highlightQuote(text, quote);
    expect(parts?.match ?? null).toBe(match);
    if (parts) expect(parts.before + parts.match + parts.after).toBe(text);
  });
});

describe("source chips", () => {
  it("shows one chip per source and quote, labelled by page or heading", () => {
    const chips = sourceChips([
      citation(),
      citation({ sourceRef: "S1" }),
      citation({ page: null, quote: "Another line" }),
      citation({ page: null, heading: "", quote: "Third" }),
    ]);
    expect(chips.map((c) => [c.label, c.accessibleName])).toEqual([
      ["Guide · page 4", "View source: Guide, page 4"],
      ["Guide · Setup", "View source: Guide, Setup"],
      ["Guide", "View source: Guide"],
    ]);
  });
});

describe("source dialog", () => {
  it("opens the excerpt with the quote marked, and offers Retry only for a retryable failure", async () => {
    let reply: { status: number; body: unknown } = { status: 502, body: null };
    new FakeNative().handle("api_request", () => reply).install();
    let closed = 0;
    render(<SourceDialog citation={citation()} onClose={() => (closed += 1)} />);
    expect(screen.getByRole("dialog", { name: "Guide" })).toBeTruthy();
    expect(screen.getByText("page 4 · Setup")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Opening source…");
    await screen.findByText(SOURCE_RETRY_MESSAGE);
    reply = { status: 200, body: { source: { ...good, name: "Guide v2" } } };
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    const mark = await screen.findByText("Turn the  key\tslowly", { selector: "mark", normalizer: (t) => t });
    expect(mark.tagName).toBe("MARK");
    expect(screen.getByRole("dialog", { name: "Guide v2" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close source" }));
    expect(closed).toBe(2);
  });

  it("shows a gone source without Retry", async () => {
    new FakeNative().handle("api_request", () => ({ status: 404, body: null })).install();
    render(<SourceDialog citation={citation()} onClose={() => {}} />);
    await screen.findByText("Source no longer available.");
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
  });
});
