// The build's side of the brand images: serves what scripts/brand.mjs renders into
// generated/brand as "/brand/" and the root icons in generated/root from "/", in the development
// server and in the built files (under their own names, without content hashes). Used by
// vite.config.ts.

import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const folders = [
  { folder: fileURLToPath(new URL("../generated/brand", import.meta.url)), prefix: "brand/" },
  { folder: fileURLToPath(new URL("../generated/root", import.meta.url)), prefix: "" },
];

const TYPES = { ".webp": "image/webp", ".ico": "image/vnd.microsoft.icon", ".png": "image/png" };

function typeOf(file) {
  const found = Object.keys(TYPES).find((ending) => file.endsWith(ending));
  return found ? TYPES[found] : "application/octet-stream";
}

export function brandImages() {
  return {
    name: "olvarn-brand-images",
    configureServer(server) {
      for (const { folder, prefix } of folders) {
        server.middlewares.use(`/${prefix}`, (req, res, next) => {
          // Only a file directly in the folder: "/brand/x.png" there, "/favicon.ico" at the root.
          const name = (req.url ?? "").split("?")[0].replace(/^\//, "");
          const file = join(folder, name);
          if (name === "" || name.includes("/") || name.startsWith(".") || !existsSync(file)) return next();
          res.setHeader("Content-Type", typeOf(file));
          res.end(readFileSync(file));
        });
      }
    },
    generateBundle() {
      for (const { folder, prefix } of folders) {
        if (!existsSync(folder)) this.error("The brand images are missing: run `npm run brand` (the build runs it first).");
        for (const name of readdirSync(folder)) {
          this.emitFile({ type: "asset", fileName: `${prefix}${name}`, source: readFileSync(join(folder, name)) });
        }
      }
    },
  };
}
