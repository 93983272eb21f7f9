import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { LibraryBackendContext } from "./backend";
import { createMemoryBackend } from "./memoryBackend";
import { IMAGE_TOO_LARGE, IMAGE_TYPE_REFUSED, loadNoteImages, useNoteImagePaste } from "./noteImages";

describe("note images", () => {
  it("refuses other types and images over 10 MB before anything is written, and stores the rest beside the note", async () => {
    const backend = createMemoryBackend();
    const saved: string[] = [];
    const save = backend.saveImage;
    backend.saveImage = (kind, note, data) => {
      saved.push(data);
      return save(kind, note, data);
    };
    const wrapper = ({ children }: { children: ReactNode }) => (
      <LibraryBackendContext.Provider value={backend}>{children}</LibraryBackendContext.Provider>
    );
    const { result } = renderHook(() => useNoteImagePaste("notes", "Calls/acme.md"), { wrapper });
    let src: string | null = "unset";
    await act(async () => {
      src = await result.current.paste(new File([new Uint8Array(12 * 1024 * 1024)], "big.png", { type: "image/png" }));
    });
    expect(src).toBeNull();
    expect(result.current.message).toBe(IMAGE_TOO_LARGE);
    await act(async () => {
      src = await result.current.paste(new File(["BM"], "a.bmp", { type: "image/bmp" }));
    });
    expect(result.current.message).toBe(IMAGE_TYPE_REFUSED);
    expect(saved).toEqual([]);

    await act(async () => {
      src = await result.current.paste(new File([new Uint8Array([137, 80, 78, 71])], "p.png", { type: "image/png" }));
    });
    expect(src).toMatch(/^\.images\/[^/]+\.png$/);
    expect(saved).toEqual(["iVBORw=="]);
    expect(result.current.message).toBeNull();

    // The stored image fills a rendered figure from the cache; a source outside .images is never read.
    const box = document.createElement("div");
    box.innerHTML = `<figure class="md-image" data-src="${src}"><img></figure><figure class="md-image" data-src="../secret.png"><img></figure>`;
    backend.readImage = () => Promise.reject(new Error("read"));
    loadNoteImages(box, backend, "notes", "Calls/other.md");
    const [shown, refused] = [...box.querySelectorAll("figure")];
    expect(shown?.querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,iVBORw==");
    expect(refused?.classList.contains("md-image--missing")).toBe(true);
  });
});
