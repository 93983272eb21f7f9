import type { Plugin } from "vite";

/** Writes the desktop page's first screen into the built index.html (see firstScreen.mjs). */
export function firstScreen(): Plugin;

/** The desktop build's index.html with its first screen, for the web folder `root`. */
export function withFirstScreen(html: string, root: string): Promise<string>;
