import { act, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { FIRST_SCREEN_PATH, renderFirstScreen } from "./firstScreen";
import { routePath } from "./boot";
import { FakeNative } from "./test/fakeNative";
import { waitForAuthStoresAfterAll } from "./test/authStores";

waitForAuthStoresAfterAll();

let mounted: { root: Root; mount: HTMLElement } | null = null;

afterEach(() => {
  if (!mounted) return;
  const { root, mount } = mounted;
  act(() => root.unmount());
  mount.remove();
  mounted = null;
});

describe("the desktop page's first screen", () => {
  it("is what the page's first render draws at its start route, so the swap does not show", () => {
    // The session check is still running, as it is when the page starts.
    new FakeNative()
      .handle("auth_request", () => new Promise(() => {}))
      .handle("set_window_mode", () => null)
      .install();
    window.location.hash = "";
    expect(routePath(window.location)).toBe(FIRST_SCREEN_PATH);

    const mount = document.createElement("div");
    document.body.append(mount);
    mount.innerHTML = renderFirstScreen();
    const drawn = mount.innerHTML;
    expect(screen.getByRole("status").textContent).toBe("Loading your session…");

    const errors = vi.spyOn(console, "error");
    act(() => {
      const root = createRoot(mount);
      mounted = { root, mount };
      root.render(
        <StrictMode>
          <App />
        </StrictMode>,
      );
    });
    // The first commit replaced the build's markup (nothing doubled) with the same markup.
    expect(mount.innerHTML).toBe(drawn);
    expect(errors).not.toHaveBeenCalled();
  });
});
