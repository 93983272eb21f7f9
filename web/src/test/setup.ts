import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { FakeNative } from "./fakeNative";

// waitFor and findBy… poll their condition and return as soon as it holds; the bound is for a
// condition that never comes, and allows for a busy machine's slow renders.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  // Files of pure rules run without a page (see the environments in vite.config.ts).
  if (typeof document === "undefined") return;
  cleanup();
  FakeNative.uninstall();
  localStorage.clear();
  sessionStorage.clear();
  delete document.documentElement.dataset.theme;
});
