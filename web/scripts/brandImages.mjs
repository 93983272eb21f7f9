// The build's side of the brand images: serves what scripts/brand.mjs renders into
// generated/brand as "/brand/", in the development server and in the built files (under their own
// names, without content hashes). Used by vite.config.ts.

import { existsSync, readdirSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

const folder = fileURLToPath(new URL("../generated/brand", import.meta.url));

export function brandImages() {
  return {
    name: "olvarn-brand-images",
    configureServer(server) {
      server.middlewares.use("/brand", (req, res, next) => {
        const file = join(folder, basename(req.url ?? ""));
        if (!existsSync(file)) return next();
        res.setHeader("Content-Type", file.endsWith(".webp") ? "image/webp" : "image/png");
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      if (!existsSync(folder)) this.error("The brand images are missing: run `npm run brand` (the build runs it first).");
      for (const name of readdirSync(folder)) {
        this.emitFile({ type: "asset", fileName: `brand/${name}`, source: readFileSync(join(folder, name)) });
      }
    },
  };
}
