// The meetings pages' benchmark, run by Vitest from the front end's folder (not part of the tests):
//   ln -sfn ../../web/node_modules bench/meetings_web/node_modules   # the target does this
//   cd web && npx vitest run --config ../bench/meetings_web/vitest.config.ts
import path from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const web = path.resolve(__dirname, "../../web");

export default defineConfig({
  root: web,
  plugins: [react()],
  server: { fs: { allow: [path.resolve(__dirname, "../..")] } },
  test: {
    environment: "jsdom",
    include: [path.resolve(__dirname, "*.bench.tsx")],
    setupFiles: [path.join(web, "src/test/setup.ts")],
    testTimeout: 300_000,
  },
});
