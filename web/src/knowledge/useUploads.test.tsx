import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { freeSlots, rowsForFiles, useUploads, UPLOADS_RUNNING, type UploadRow } from "./useUploads";
import { parseDocument, type KnowledgeDocument } from "./kbModel";
import { BASE_ID, documentRecord } from "../test/recordFixtures";
import { flushPendingWork } from "../lib/pendingWork";
import { ApiError } from "../lib/api";
import { settle } from "../test/fakeNative";

const file = (name: string, text = "some text") => new File([text], name);

/** An upload stand-in whose calls stay open until the test answers them. */
function heldUploads() {
  const calls: { name: string; kind?: string; resolve: (d: KnowledgeDocument) => void; reject: (e: unknown) => void }[] = [];
  let n = 0;
  const upload = (_id: string, _bytes: Uint8Array, f: { fileName: string; kind?: "note" }) =>
    new Promise<KnowledgeDocument>((resolve, reject) => calls.push({ name: f.fileName, kind: f.kind, resolve, reject }));
  const doc = (over: Record<string, unknown> = {}) =>
    parseDocument(documentRecord({ id: `7e8f9a0b-1c2d-4e3f-8a4b-${String(++n).padStart(12, "0")}`, status: "processing", ...over }))!;
  return { calls, upload, doc };
}

/** Lets the pump read files and start calls until `count` are open (bounded). */
async function untilCalls(calls: unknown[], count: number) {
  for (let i = 0; i < 50 && calls.length < count; i++) await act(settle);
  expect(calls).toHaveLength(count);
}

afterEach(async () => {
  await act(settle);
});

describe("choosing files", () => {
  it("selects the first two valid files when the base holds 98 documents and refuses the rest as full", () => {
    const rows = rowsForFiles(
      [{ name: "a.md", size: 5 }, { name: "b.doc", size: 5 }, { name: "c.txt", size: 5 }, { name: "d.pdf", size: 5 }, { name: "e.md", size: 5 }],
      freeSlots(98, []),
    );
    expect(rows.map((r) => [r.name, r.stage, r.message])).toEqual([
      ["a.md", "selected", null],
      ["b.doc", "refused", "Save it as .docx and add it again."],
      ["c.txt", "selected", null],
      ["d.pdf", "refused", "This knowledge base is full. It holds up to 100 documents."],
      ["e.md", "refused", "This knowledge base is full. It holds up to 100 documents."],
    ]);
  });

  it("counts selected, waiting and uploading rows against the free slots", () => {
    const row = (stage: UploadRow["stage"]): UploadRow => ({ key: stage, name: "x.md", byteSize: 1, kind: "md", stage, message: null, documentId: null });
    expect(freeSlots(90, ["selected", "queued", "uploading", "processing", "ready", "failed", "refused"].map((s) => row(s as UploadRow["stage"])))).toBe(7);
  });
});

describe("the upload pump", () => {
  it("keeps uploads going three at a time after the dialog closes, and guards quitting meanwhile", async () => {
    const held = heldUploads();
    const received: KnowledgeDocument[] = [];
    const { result } = renderHook(() =>
      useUploads({ knowledgeBaseId: BASE_ID, documentCount: 0, documents: [], onDocument: (d) => received.push(d), upload: held.upload }),
    );
    act(() => result.current.addFiles([file("1.md"), file("2.md"), file("3.md"), file("4.md")]));
    act(() => result.current.start());
    act(() => result.current.close());
    await untilCalls(held.calls, 3);
    expect(result.current.rows.map((r) => r.stage)).toEqual(["uploading", "uploading", "uploading", "queued"]);
    expect(held.calls.map((c) => c.name)).toEqual(["1.md", "2.md", "3.md"]);
    await expect(flushPendingWork()).resolves.toBe(UPLOADS_RUNNING);

    await act(async () => {
      held.calls[0]!.resolve(held.doc());
      held.calls[1]!.reject(new ApiError("This file is too large. Files can be up to 25 MB.", 413));
      await settle();
    });
    expect(result.current.rows.map((r) => r.stage)).toEqual(["processing", "failed", "uploading", "uploading"]);
    expect(result.current.rows[1]!.message).toBe("This file is too large. Files can be up to 25 MB.");
    expect(received).toHaveLength(1);
    await untilCalls(held.calls, 4);

    await act(async () => {
      held.calls[2]!.resolve(held.doc({ status: "failed", failure: "no-text" }));
      held.calls[3]!.resolve(held.doc({ status: "ready" }));
      await settle();
    });
    expect(result.current.rows.map((r) => [r.stage, r.message])).toEqual([
      ["processing", null],
      ["failed", "This file is too large. Files can be up to 25 MB."],
      ["failed", "This file has no text Olvarn can read. A scanned PDF needs text recognition first."],
      ["ready", null],
    ]);
    await expect(flushPendingWork()).resolves.toBeNull();

    // Opening the dialog again drops the finished rows; a fetched list moves the processing one.
    act(() => result.current.open());
    expect(result.current.rows.map((r) => r.stage)).toEqual(["processing"]);
  });

  it("sends a pasted note at once with its kind and line endings made plain", async () => {
    const held = heldUploads();
    let sent: Uint8Array | null = null;
    const { result } = renderHook(() =>
      useUploads({
        knowledgeBaseId: BASE_ID,
        documentCount: 0,
        documents: [],
        onDocument: () => {},
        upload: (id, bytes, f) => {
          sent = bytes;
          return held.upload(id, bytes, f);
        },
      }),
    );
    act(() => result.current.addNote("  Refund policy ", "One\r\nTwo\rThree"));
    await act(settle);
    expect(held.calls.map((c) => [c.name, c.kind])).toEqual([["Refund policy", "note"]]);
    expect(new TextDecoder().decode(sent!)).toBe("One\nTwo\nThree");
    expect(result.current.rows[0]!.stage).toBe("uploading");
  });

  it("forgets rows never started when the dialog closes and lets selected ones be removed", () => {
    const held = heldUploads();
    const { result } = renderHook(() => useUploads({ knowledgeBaseId: BASE_ID, documentCount: 0, documents: [], onDocument: () => {}, upload: held.upload }));
    act(() => result.current.addFiles([file("a.md"), file("b.ppt"), file("c.md")]));
    act(() => result.current.remove(result.current.rows[0]!.key));
    expect(result.current.rows.map((r) => r.name)).toEqual(["b.ppt", "c.md"]);
    act(() => result.current.close());
    expect(result.current.rows).toEqual([]);
    expect(held.calls).toEqual([]);
  });
});
