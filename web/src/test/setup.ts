import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { FakeNative } from "./fakeNative";

afterEach(() => {
  cleanup();
  FakeNative.uninstall();
  localStorage.clear();
  sessionStorage.clear();
  delete document.documentElement.dataset.theme;
});
