// @vitest-environment node
import { describe, expect, it } from "vitest";
import { prerenderedFor, routePath } from "./boot";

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

describe("the route the app starts at", () => {
  it.each<[string, string, boolean, string]>([
    ["", "/index.html", true, "/"],
    ["#", "/index.html", true, "/"],
    ["#/", "/index.html", true, "/"],
    ["#/notes", "/index.html", true, "/notes"],
    ["#/session/abc?mode=overlay", "/index.html", true, "/session/abc"],
    ["#/settings#shortcuts", "/index.html", true, "/settings"],
    ["#/notes", "/download/", false, "/download/"],
    ["", "/", false, "/"],
  ])("hash %j, path %j, desktop %s: %j", (hash, pathname, desktop, route) => {
    expect(routePath({ hash, pathname }, desktop)).toBe(route);
  });
});
