import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { brandImages } from "./scripts/brandImages.mjs";
import { firstScreen } from "./scripts/firstScreen.mjs";

export default defineConfig(({ mode, isSsrBuild }) => ({
  // The server-side build of the website's prerenderer needs no images; the desktop build's page
  // carries its first screen (the plugin applies to that build alone).
  plugins: isSsrBuild ? [react()] : [react(), brandImages(), firstScreen()],
  // The desktop shell serves the built files from the root of its own scheme.
  base: "/",
  // A development build of the shell loads the page from this address and its policy allows only it.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: mode === "site" ? (isSsrBuild ? "dist-site-ssr" : "dist-site") : "dist",
    emptyOutDir: true,
  },
  test: {
    // A page for every file, but for files of pure rules, which say `// @vitest-environment node`
    // and start faster without one.
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A test's time is rendering work, which a loaded machine stretches many times over: the first
    // render in each file (a cold React and jsdom) takes seconds there. The limit only catches a
    // test that hangs; waits inside tests are on conditions with their own bound (see the setup).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
}));
