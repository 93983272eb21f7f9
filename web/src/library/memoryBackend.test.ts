// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createMemoryBackend } from "./memoryBackend";

describe("memory library backend settings", () => {
  it("answers with the sentences it is given and refuses images when told to", async () => {
    const lib = createMemoryBackend({ notes: { "A/call.md": "é" } }, { gone: "Gone.", taken: "Taken.", notMarkdown: "Markdown only.", noImages: "No images." });
    await expect(lib.read("notes", "A")).rejects.toThrow("Gone.");
    await expect(lib.rename("notes", "A/call.md", "CALL.MD")).resolves.toMatchObject({ path: "A/CALL.MD" });
    await lib.create("notes", "A", "other.md", false);
    await expect(lib.rename("notes", "A/other.md", "call.md")).rejects.toThrow("Taken.");
    await expect(lib.create("notes", "A", "todo.txt", false)).rejects.toThrow("Markdown only.");
    await expect(lib.saveImage("notes", "A/CALL.MD", "AAAA")).rejects.toThrow("No images.");
    expect((await lib.list("notes")).entries.find((e) => e.path === "A/CALL.MD")?.size).toBe(2);
  });

  it("takes any name and keeps images without those settings", async () => {
    const lib = createMemoryBackend({}, true);
    expect(lib.remember).toBe(true);
    await lib.create("notes", "", "todo.txt", false);
    const src = await lib.saveImage("notes", "todo.txt", "AAAA");
    expect(await lib.readImage("notes", "todo.txt", src)).toBe("data:image/png;base64,AAAA");
  });
});
