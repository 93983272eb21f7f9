// @vitest-environment node
import { describe, expect, it } from "vitest";
import { addScreenshot, parseScreenshot, screenshotButton, TOO_MANY_SCREENSHOTS, type ButtonInput } from "./screenshots";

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
    [{ share: { kind: "disabled" } }, false, "Screenshots need Olvarn hidden from screen capture, so Olvarn is never in them."],
  ])("%j", (over, enabled, title) => {
    expect(screenshotButton({ ...base, ...over })).toEqual({ enabled, title });
  });
});
