// Writes one prerendered HTML file per website page into dist-site, from the server-side build
// in dist-site-ssr: dist-site/index.html for "/", dist-site/<path>/index.html for the others,
// and 404.html (the plain page) for hosts that serve it for unknown addresses.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(web, "dist-site");
const ssrDir = join(web, "dist-site-ssr");
const { SITE_MAP, renderPage } = await import(pathToFileURL(join(ssrDir, "prerender.js")).href);

const template = readFileSync(join(out, "index.html"), "utf8");
const seo = /<!-- seo -->[\s\S]*<!-- \/seo -->/;
const root = '<div id="root"></div>';
if (!seo.test(template) || !template.includes(root)) throw new Error("prerender: index.html lacks the seo block or the root element");
writeFileSync(join(out, "404.html"), template);

/** Text safe inside a double-quoted attribute. */
function escapeAttribute(text) {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

// Each page's mount element names the path it was prerendered for; the page takes the markup over
// only on that path.
for (const entry of SITE_MAP) {
  const { html, head } = renderPage(entry);
  const page = template.replace(seo, `<!-- seo -->\n    ${head}\n    <!-- /seo -->`).replace(root, `<div id="root" data-prerendered="${escapeAttribute(entry.path)}">${html}</div>`);
  const file = entry.path === "/" ? join(out, "index.html") : join(out, entry.path.slice(1), "index.html");
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, page);
}
rmSync(ssrDir, { recursive: true, force: true });
console.log(`prerendered ${SITE_MAP.length} pages into dist-site`);
