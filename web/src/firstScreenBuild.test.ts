// @vitest-environment node
import { describe, expect, it } from "vitest";
import { withFirstScreen } from "../scripts/firstScreen.mjs";
import { renderFirstScreen } from "./firstScreen";

const root = decodeURIComponent(new URL("..", import.meta.url).pathname);
// The shape of the page Vite writes for the desktop build.
const built = `<!doctype html>
<html lang="en">
  <head>
    <script type="module" crossorigin src="/assets/index-a1B2.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/index-c3D4.css">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>`;

describe("the desktop build's page", () => {
  it("carries the first screen, the inline start and the entry as a preload link", async () => {
    const page = await withFirstScreen(built, root);
    expect(page).toContain('<link rel="modulepreload" crossorigin href="/assets/index-a1B2.js" data-entry>');
    expect(page).not.toContain("<script type=\"module\"");
    expect(page).toContain(`<div id="root" data-prerendered="/">${renderFirstScreen()}</div>`);
    // The inline script follows the screen and holds no closing tag of its own.
    const inline = page.slice(page.indexOf("</div>\n")).match(/<script>([\s\S]*?)<\/script>/);
    expect(inline?.[1]).toContain("data-entry");
    expect(() => new Function(inline?.[1] ?? "")).not.toThrow();
    expect(page).toContain('<link rel="stylesheet" crossorigin href="/assets/index-c3D4.css">');
  }, 60_000);

  it.each([
    ["no mount element", built.replace('<div id="root"></div>', "")],
    ["no entry script", built.replace(/<script[^>]*><\/script>/, "")],
  ])("is refused with %s", async (_, page) => {
    await expect(withFirstScreen(page, root)).rejects.toThrow(/root element or the entry script/);
  });
});
