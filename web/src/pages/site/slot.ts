// Where the website build hands its page component to the route table. The website's entry loads
// the pages before the first render (so a prerendered page hydrates in place) and sets them here;
// the desktop build never sets anything, and carries none of the pages.

import type { ComponentType } from "react";

let sitePage: ComponentType<{ path: string }> | null = null;

export function setSitePage(component: ComponentType<{ path: string }>): void {
  sitePage = component;
}

export function getSitePage(): ComponentType<{ path: string }> | null {
  return sitePage;
}
