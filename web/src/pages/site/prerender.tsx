// The server-side entry of the website build: renders each site-map page to HTML for the
// prerendered files (see scripts/prerender.mjs). Effects do not run here, so nothing in a page
// may touch the browser while it renders.

import { renderToString } from "react-dom/server";
import { StaticRouter } from "react-router";
import { headTags, SITE_MAP, type SiteEntry } from "../../lib/seo";
import { SitePage } from "./SitePages";

export { SITE_MAP };

function escape(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** The page's body HTML and the head block that replaces the template's. */
export function renderPage(entry: SiteEntry): { html: string; head: string } {
  const html = renderToString(
    <StaticRouter location={entry.path}>
      <SitePage path={entry.path} />
    </StaticRouter>,
  );
  const tags = headTags(entry).map(([tag, keyAttr, key, valueAttr, value]) =>
    tag === "link" ? `<link ${keyAttr}="${key}" ${valueAttr}="${escape(value)}" />` : `<meta ${keyAttr}="${key}" ${valueAttr}="${escape(value)}" />`,
  );
  return { html, head: [`<title>${escape(entry.title)}</title>`, ...tags].join("\n    ") };
}
