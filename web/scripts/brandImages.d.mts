import type { Plugin } from "vite";

/** Serves the rendered brand images as "/brand/" (see brandImages.mjs). */
export function brandImages(): Plugin;
