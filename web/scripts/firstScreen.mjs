// The build's side of the desktop page's first screen (src/firstScreen.tsx, src/firstFrame.ts):
// writes the first screen's markup into the mount element of the built index.html, marked with
// the route it was drawn for, puts the inline script that starts the page after the first paint
// right behind it, and turns the entry's module script into a preload link that script starts it
// from. Used by vite.config.ts for the desktop build (the website prerenders its own pages).

import { build as bundle } from "esbuild";
import { createServer } from "vite";

const ROOT = '<div id="root"></div>';
const ENTRY = /<script type="module" crossorigin src="([^"]+)"><\/script>/;

/** Text safe inside a double-quoted attribute. */
function escapeAttribute(text) {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

/** The first screen and its route, rendered by the app's own components on a server-side loader. */
async function renderFirstScreen(root) {
  const server = await createServer({
    root,
    configFile: false,
    logLevel: "error",
    appType: "custom",
    server: { middlewareMode: true, hmr: false, ws: false },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    const screen = await server.ssrLoadModule("/src/firstScreen.tsx");
    return { html: screen.renderFirstScreen(), path: screen.FIRST_SCREEN_PATH };
  } finally {
    await server.close();
  }
}

/** The inline script: `beginPage` of src/firstFrame.ts, bundled on its own. */
async function inlineScript(root) {
  const result = await bundle({
    stdin: { contents: 'import { beginPage } from "./firstFrame"; beginPage();', resolveDir: `${root}/src`, loader: "ts" },
    bundle: true,
    minify: true,
    format: "iife",
    target: "es2020",
    write: false,
    logLevel: "error",
  });
  const text = result.outputFiles[0].text.trim();
  if (/<\/script/i.test(text)) throw new Error("firstScreen: the inline script holds a closing script tag");
  return text;
}

/** The desktop build's index.html with its first screen. */
export async function withFirstScreen(html, root) {
  const entry = html.match(ENTRY);
  if (!html.includes(ROOT) || !entry) throw new Error("firstScreen: index.html lacks the root element or the entry script");
  const [screen, script] = await Promise.all([renderFirstScreen(root), inlineScript(root)]);
  return html
    .replace(entry[0], `<link rel="modulepreload" crossorigin href="${entry[1]}" data-entry>`)
    .replace(ROOT, `<div id="root" data-prerendered="${escapeAttribute(screen.path)}">${screen.html}</div>\n    <script>${script}</script>`);
}

export function firstScreen() {
  let root = process.cwd();
  return {
    name: "olvarn-first-screen",
    apply: (_config, { command, mode, isSsrBuild }) => command === "build" && mode !== "site" && !isSsrBuild,
    configResolved(config) {
      root = config.root;
    },
    transformIndexHtml: {
      order: "post",
      handler: (html) => withFirstScreen(html, root),
    },
  };
}
