import { afterEach, describe, expect, it } from "vitest";
import {
  capacityLine,
  capacityShort,
  checkFile,
  knowledgeMessage,
  parseDocument,
  sizeText,
  splitPages,
  uploadToBase,
  validateBase,
  validateNote,
} from "./kbModel";
import { FakeNative } from "../test/fakeNative";

afterEach(() => FakeNative.uninstall());

export const BASE_ID = "5d1c2b3a-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
export const documentRecord = (over: Record<string, unknown> = {}) => ({
  id: "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b",
  knowledgeBaseId: BASE_ID,
  name: "pricing.md",
  kind: "md",
  byteSize: 2048,
  tokenCount: 500,
  chunkCount: 2,
  pageCount: null,
  status: "ready",
  failure: null,
  retryable: false,
  title: null,
  summary: null,
  createdAt: "2026-12-01T00:00:00Z",
  updatedAt: "2026-12-01T00:00:00Z",
  readyAt: null,
  ...over,
});

describe("checking a chosen file", () => {
  it.each([
    ["notes.doc", 10, 5, "Save it as .docx and add it again."],
    ["deck.PPT", 10, 5, "Save it as .pptx and add it again."],
    ["photo.png", 10, 5, "That file type isn't supported. Add .md, .txt, .pdf, .docx or .pptx files."],
    ["noext", 10, 5, "That file type isn't supported. Add .md, .txt, .pdf, .docx or .pptx files."],
    ["empty.txt", 0, 5, "This file is empty."],
    ["big.pdf", 26_214_401, 5, "This file is too large. Files can be up to 25 MB."],
    ["edge.pdf", 26_214_400, 5, null],
    [`${"n".repeat(118)}.md`, 10, 5, "This file's name can't be used. Rename it and add it again."],
    [`${"字".repeat(117)}.md`, 10, 5, "This file's name can't be used. Rename it and add it again."],
    ["full.docx", 10, 0, "This knowledge base is full. It holds up to 100 documents."],
    ["Notes.Markdown", 10, 1, null],
  ])("%s (%i bytes, %i free): %s", (name, size, free, problem) => {
    expect(checkFile(name, size, free)).toBe(problem);
  });
});

describe("validators", () => {
  it.each([
    [{ name: " ", description: "" }, { name: "Give the knowledge base a name." }],
    [{ name: "x".repeat(61), description: "" }, { name: "Keep the name to 60 characters or fewer." }],
    [{ name: "a\nb", description: "" }, { name: "Remove line breaks and special characters from the name." }],
    [{ name: "Pricing", description: "y".repeat(281) }, { description: "Keep the description to 280 characters or fewer." }],
    [{ name: "Pricing", description: "tab\tand\nlines" }, {}],
    [{ name: "Pricing", description: "bell\u0007" }, { description: "Remove special characters from the description." }],
  ])("base %j", (draft, problems) => {
    expect(validateBase(draft)).toEqual(problems);
  });

  it.each([
    [{ name: "", text: "" }, { name: "Give the note a name.", text: "Paste or type the text to add." }],
    [{ name: "x".repeat(121), text: "t" }, { name: "Keep the name to 120 characters or fewer." }],
    [{ name: "a\tb", text: "t" }, { name: "Remove line breaks and special characters from the name." }],
    [{ name: "字".repeat(120), text: "t" }, { name: "Shorten the name." }],
    [{ name: "Refund policy", text: "x".repeat(200_001) }, { text: "Keep the text to 200,000 characters or fewer." }],
    [{ name: "Refund policy", text: "x".repeat(200_000) }, {}],
  ])("note %#", (draft, problems) => {
    expect(validateNote(draft)).toEqual(problems);
  });
});

describe("texts", () => {
  it.each([
    [0, "0% of capacity used"],
    [10, "1% of capacity used"],
    [24_000, "50% of capacity used"],
    [48_000, "100% of capacity used"],
    [48_001, "Over capacity. Agents will get the most relevant parts."],
  ])("short capacity for %i tokens", (tokens, text) => {
    expect(capacityShort(tokens)).toBe(text);
  });

  it("words the full capacity line", () => {
    expect(capacityLine(12_345)).toBe("12,345 of 48,000 tokens. Agents get all of it whole.");
    expect(capacityLine(50_000)).toBe("50,000 tokens, over the 48,000 budget. Agents get the most relevant parts.");
  });

  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [10 * 1024 - 1, "10.0 KB"],
    [150 * 1024, "150 KB"],
    [3.25 * 1024 * 1024, "3.3 MB"],
    [25 * 1024 * 1024, "25 MB"],
  ])("size %i is %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it("splits pages at markers and drops an empty lead", () => {
    expect(splitPages("\n<!-- page: 1 -->\n\nFirst\n\n  <!-- page: 2 -->  \nSecond\n\n")).toEqual([
      { page: 1, text: "First" },
      { page: 2, text: "Second" },
    ]);
    expect(splitPages("Intro\n<!-- page: 1234567 -->\nnot a marker")).toEqual([{ page: null, text: "Intro\n<!-- page: 1234567 -->\nnot a marker" }]);
    expect(splitPages("")).toEqual([]);
  });
});

describe("documents and uploads", () => {
  it("reads unknown failures as failed and retryable only when failed", () => {
    expect(parseDocument(documentRecord({ status: "failed", failure: "alien", retryable: true }))).toMatchObject({ failure: "failed", retryable: true });
    expect(parseDocument(documentRecord({ status: "ready", failure: "corrupt", retryable: true }))).toMatchObject({ failure: null, retryable: false });
    expect(parseDocument(documentRecord({ kind: "doc" }))).toBeNull();
  });

  it.each([
    [400, "bad-name", "This file's name can't be used. Rename it and add it again."],
    [400, null, "Something here isn't valid. Check it and retry."],
    [404, "document-not-found", "That document no longer exists."],
    [404, null, "That knowledge base no longer exists."],
    [409, "documents-full", "This knowledge base is full. It holds up to 100 documents."],
    [415, "mismatch", "This file's contents don't match its type. Check that it opens, then add it again."],
    [500, null, "Could not reach Olvarn's server. Check your connection and retry."],
  ])("status %i reason %s", (status, reason, sentence) => {
    expect(knowledgeMessage(status, reason)).toBe(sentence);
  });

  it("uploads a note through api_upload with its headers", async () => {
    const native = new FakeNative().install();
    native.handle("api_upload", () => ({ status: 201, body: { document: documentRecord({ kind: "note", name: "Refund policy" }) } }));
    const doc = await uploadToBase(BASE_ID, new TextEncoder().encode("Refunds within 30 days."), { fileName: "Refund policy", kind: "note" });
    expect(doc.kind).toBe("note");
    const call = native.calls.find((c) => c.cmd === "api_upload")!;
    expect(call.options?.headers).toEqual({ "X-Vyr-File-Name": "Refund%20policy", "X-Vyr-Kind": "note", "X-Vyr-Kb": BASE_ID });
  });
});
