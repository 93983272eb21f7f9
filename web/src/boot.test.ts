// @vitest-environment node
import { describe, expect, it } from "vitest";
import { prerenderedFor } from "./boot";

describe("taking over prerendered markup", () => {
  it.each<[string | null | undefined, string, boolean]>([
    ["/", "/", true],
    ["/download", "/download/", true],
    ["/download/", "/download", true],
    ["/features/knowledge-base", "/features/knowledge-base//", true],
    ["/", "/download/", false],
    ["/download", "/", false],
    ["/download", "/download/extra", false],
    ["/privacy", "/Privacy", false],
    ["", "/", false],
    [null, "/", false],
    [undefined, "/download", false],
  ])("marked %j on %j: %s", (marked, path, taken) => {
    expect(prerenderedFor(marked, path)).toBe(taken);
  });
});
