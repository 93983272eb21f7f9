import { describe, expect, it } from "vitest";
import { readStartState } from "./SessionRoute";

describe("readStartState", () => {
  const agent = (detectionMode: unknown) => ({ agent: { id: "a1", name: "Sales", detectionMode, transcriptWindow: 60 } });

  it.each([
    ["off", "off"],
    ["assist", "assist"],
    ["auto", "auto"],
    [undefined, "assist"],
    ["sometimes", "assist"],
    [3, "assist"],
  ])("reads the agent's detection mode %s as %s", (given, read) => {
    expect(readStartState(agent(given)).agent?.detectionMode).toBe(read);
  });

  it("defaults whatever is unreadable", () => {
    expect(readStartState(null)).toEqual({ agent: null, save: true, source: { kind: "system" }, script: null });
    expect(readStartState({ agent: { id: 1, name: "x" }, save: false, source: { kind: "app", id: "p" }, script: 4 })).toEqual({
      agent: null,
      save: false,
      source: { kind: "system" },
      script: null,
    });
  });
});
