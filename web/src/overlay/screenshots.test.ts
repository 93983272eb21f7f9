// @vitest-environment node
import { describe, expect, it } from "vitest";
import { addScreenshot, parseScreenshot, screenshotButton, TOO_MANY_SCREENSHOTS, type ButtonInput } from "./screenshots";
import type { ShareStatus } from "./useOverlayWindow";

const shot = (n: number) => ({ id: `shot-${n}`, thumbnail: "data:image/png;base64,AAAA" });

describe("screenshots waiting in the composer", () => {
  it("lists a screenshot delivered twice once and refuses a fourth", () => {
    let list = addScreenshot([], shot(1)).list;
    expect(addScreenshot(list, shot(1)).outcome).toBe("duplicate");
    list = addScreenshot(addScreenshot(list, shot(2)).list, shot(3)).list;
    const fourth = addScreenshot(list, shot(4));
    expect(fourth.outcome).toBe("full");
    expect(fourth.list.map((s) => s.id)).toEqual(["shot-1", "shot-2", "shot-3"]);
  });

  it.each([
    [{ id: "shot-1", thumbnail: "data:image/png;base64,AA" }, true],
    [{ id: "shot-x", thumbnail: "data:image/png;base64,AA" }, false],
    [{ id: "shot-1", thumbnail: "https://example.com/a.png" }, false],
  ])("reads %j: %s", (value, ok) => {
    expect(parseScreenshot(value) !== null).toBe(ok);
  });
});

describe("Screenshot button", () => {
  const base: ButtonInput = {
    native: true,
    overlayReady: true,
    share: { kind: "hidden" },
    supported: true,
    shortcutUnavailable: false,
    pending: false,
    count: 0,
    binding: "Ctrl+Shift+X",
  };
  it.each<[Partial<ButtonInput>, boolean, string]>([
    [{ native: false }, false, "Screenshots are available in the desktop app."],
    [{ share: { kind: "checking" } }, false, "Olvarn is still starting."],
    [{ supported: false }, false, "Screenshots aren't available on this system."],
    [{ pending: true }, false, "Taking a screenshot…"],
    [{ count: 3 }, false, TOO_MANY_SCREENSHOTS],
    [{ shortcutUnavailable: true }, true, "Add a screenshot of this screen to your next message. Ctrl+Shift+X is in use by another app."],
    [{}, true, "Add a screenshot of this screen to your next message (Ctrl+Shift+X). Olvarn is not in it."],
  ])("%j", (over, enabled, title) => {
    expect(screenshotButton({ ...base, ...over })).toEqual({ enabled, title });
  });

  // Olvarn's own screenshots withdraw the overlay, so they leave it out whenever the desktop either
  // hides it or keeps it out of Olvarn's own captures only.
  const take = "Add a screenshot of this screen to your next message (Ctrl+Shift+X). Olvarn is not in it.";
  it.each<[string, ShareStatus, boolean, string]>([
    ["hidden", { kind: "hidden" }, true, take],
    ["left out of Olvarn's own captures only", { kind: "warning", message: "Screen-capture programs can see the overlay on this desktop.", ownCapturesOnly: true }, true, take],
    ["shown in screen share", { kind: "disabled" }, false, "Screenshots are off while Olvarn shows in screen share."],
    ["failed", { kind: "warning", message: "Olvarn may show in screen share.", ownCapturesOnly: false }, false, "Screenshots are off because Olvarn could not keep itself out of them."],
  ])("share status %s", (_name, share, enabled, title) => {
    expect(screenshotButton({ ...base, share })).toEqual({ enabled, title });
  });
});
