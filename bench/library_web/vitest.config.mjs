// Runs the front-end library benchmarks with the web project's dependencies:
//   cd web && npx vitest run --config ../bench/library_web/vitest.config.mjs
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export default {
  test: {
    root: here,
    include: ["*.bench-run.ts"],
    testTimeout: 300_000,
  },
};
