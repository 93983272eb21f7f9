// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  acceptListeningStatus,
  channelLight,
  channelTooltip,
  INITIAL_LISTENING_VIEW,
  listeningLabel,
  parseCaptureSource,
  parseCaptureSourceList,
  parseListeningStatus,
  type ListeningStatus,
  type ListeningView,
} from "./listening";

function status(over: Record<string, unknown> = {}): ListeningStatus {
  return parseListeningStatus({ state: "listening", revision: 1, ...over })!;
}

describe("accepting listening statuses", () => {
  it.each([
    [5, 5, true],
    [5, 4, false],
    [5, 6, true],
    [5, null, true],
  ])("held revision %s, incoming %s: taken %s", (held, incoming, taken) => {
    const view: ListeningView = { status: status({ revision: held }), startId: 1, taken: true, running: true };
    const next = acceptListeningStatus(view, status({ revision: incoming, message: "new" }));
    expect(next !== null).toBe(taken);
  });

  it.each([
    ["idle", "starting", 1],
    ["idle", "stopping", 0],
    ["idle", "idle", 0],
    ["idle", "error", 1],
    ["listening", "paused", 0],
  ])("%s -> %s advances the run counter by %i", (from, to, step) => {
    const view: ListeningView = { status: status({ state: from }), startId: 3, taken: true, running: true };
    expect(acceptListeningStatus(view, status({ state: to }))!.startId).toBe(3 + step);
  });

  it("reads the first status after a reload as a run already going, and the next start as a new run", () => {
    let view = acceptListeningStatus(INITIAL_LISTENING_VIEW, status({ state: "listening", revision: 7 }))!;
    expect(view.startId).toBe(0);
    // That run is the session's own: its stopping shows as such.
    expect(acceptListeningStatus(view, status({ state: "stopping", revision: 7 }))!.status.state).toBe("stopping");
    view = acceptListeningStatus(view, status({ state: "idle", revision: 8 }))!;
    view = acceptListeningStatus(view, status({ state: "starting", revision: 9 }))!;
    expect(view.startId).toBe(1);
  });

  // A new session's page: the previous session's listening is stopping when it opens. Each status
  // as [state, transcribe them], and the state and switch shown after each.
  it.each<[string, [string, boolean][], [string, boolean][], number]>([
    ["the wind-down reads as idle with the channel off, until it is idle", [["stopping", true], ["stopping", true], ["idle", false]], [["idle", false], ["idle", false], ["idle", false]], 0],
    ["the session's own run starts after it", [["stopping", true], ["idle", false], ["starting", true]], [["idle", false], ["idle", false], ["starting", true]], 1],
    ["the session's own run starts during it", [["stopping", true], ["starting", true]], [["idle", false], ["starting", true]], 1],
    ["the session's own run stopping shows as stopping", [["stopping", true], ["listening", true], ["stopping", true]], [["idle", false], ["listening", true], ["stopping", true]], 1],
  ])("%s", (_name, states, shown, startId) => {
    let view = INITIAL_LISTENING_VIEW;
    const seen = states.map(([state, on], i) => {
      view = acceptListeningStatus(view, status({ state, revision: 10 + i, transcribe: { them: on } }))!;
      expect(view.status.revision).toBe(10 + i);
      return [view.status.state, view.status.transcribe.them];
    });
    expect(seen).toEqual(shown);
    expect(view.startId).toBe(startId);
  });

  it("drops unknown states", () => {
    expect(parseListeningStatus({ state: "dozing" })).toBeNull();
    expect(acceptListeningStatus(INITIAL_LISTENING_VIEW, null)).toBeNull();
  });
});

describe("capture sources", () => {
  it.each<[string, unknown, string]>([
    ["system", { kind: "system" }, "system"],
    ["an app", { kind: "app", id: "org.app", name: "  Meet  " }, "app:Meet"],
    ["a name of 81 characters", { kind: "app", id: "a", name: ` ${"n".repeat(81)} ` }, "system"],
    ["a name of 80 characters", { kind: "app", id: "a", name: "n".repeat(80) }, `app:${"n".repeat(80)}`],
    ["a control character in the id", { kind: "app", id: "a\u0007", name: "x" }, "system"],
    ["an empty id", { kind: "app", id: "", name: "x" }, "system"],
    ["a 256-character id", { kind: "app", id: "i".repeat(256), name: "x" }, "system"],
    ["a blank name", { kind: "app", id: "a", name: "   " }, "system"],
    ["garbage", 12, "system"],
  ])("%s", (_, value, expected) => {
    const s = parseCaptureSource(value);
    expect(s.kind === "app" ? `app:${s.name}` : "system").toBe(expected);
  });

  it("takes gone only when exactly true", () => {
    expect(parseCaptureSource({ kind: "app", id: "a", name: "x", gone: "yes" })).toEqual({ kind: "app", id: "a", name: "x", gone: false });
    expect(parseCaptureSource({ kind: "app", id: "a", name: "x", gone: true })).toMatchObject({ gone: true });
  });

  it("lists at most 30 valid apps, first of each id, with only well-formed icons", () => {
    const apps = Array.from({ length: 40 }, (_, i) => ({ id: `app${i}`, name: `App ${i}`, playing: i === 0 }));
    apps.splice(1, 0, { id: "app0", name: "Duplicate", playing: false });
    apps.splice(2, 0, { id: "bad", name: "", playing: false });
    const list = parseCaptureSourceList(apps);
    expect(list).toHaveLength(30);
    expect(list[0]).toEqual({ id: "app0", name: "App 0", playing: true });
    expect(list[1]!.id).toBe("app1");
    const icons = parseCaptureSourceList([
      { id: "a", name: "A", icon: "data:image/png;base64,iVBORw0KGgo=" },
      { id: "b", name: "B", icon: "data:image/png;base64,<script>" },
      { id: "c", name: "C", icon: "data:image/svg+xml;base64,AAAA" },
      { id: "d", name: "D", icon: `data:image/png;base64,${"A".repeat(64_000)}` },
    ]);
    expect(icons.map((a) => a.icon !== undefined)).toEqual([true, false, false, false]);
  });
});

describe("channel buttons", () => {
  const ready = { native: true, overlayReady: true, blockedText: null };
  it.each<[Record<string, unknown>, string, string]>([
    [{ transcribe: { them: false } }, "none", "Transcribe system audio, the other side of the call."],
    [{ transcribe: { them: true }, channels: { them: { state: "streaming" } } }, "listening", "System audio, the other side of the call, is transcribed. Click to stop."],
    [{ transcribe: { them: true }, channels: { them: { state: "streaming", captureIssue: "muted" } } }, "busy", "System audio, the other side of the call, is transcribed. Click to stop."],
    [{ transcribe: { them: true }, channels: { them: { state: "failed" } } }, "error", "System audio stopped transcribing. Turn it off and on to try again."],
    [{ transcribe: { them: true }, channels: { them: { state: "waiting" } }, source: { kind: "app", id: "m", name: "Meet" } }, "busy", "Waiting for Meet. Click to stop."],
    [{ transcribe: { them: true }, source: { kind: "app", id: "m", name: "Meet", gone: true } }, "busy", "Meet isn't running. Pick another app in More options."],
    [{ state: "stopping", transcribe: { them: true } }, "busy", "Stopping…"],
  ])("%j: light %s", (over, light, tooltip) => {
    const s = status(over);
    expect(channelLight(s, "them")).toBe(light);
    expect(channelTooltip(s, "them", ready)).toBe(tooltip);
  });

  it("puts the limit text first for an off channel, then desktop and start-up texts", () => {
    const s = status();
    expect(channelTooltip(s, "you", { ...ready, blockedText: "Transcription time is used up." })).toBe("Transcription time is used up.");
    expect(channelTooltip(s, "you", { ...ready, native: false })).toBe("Listening is available in the desktop app.");
    expect(channelTooltip(s, "you", { ...ready, overlayReady: false })).toBe("Olvarn is still starting.");
  });

  it.each<[Record<string, unknown>, boolean, string]>([
    [{ channels: { them: { state: "streaming", latencyMs: 212.6 }, you: { state: "streaming", latencyMs: 90 } } }, false, "Listening · ~213 ms"],
    [{ state: "paused", pauseReason: "silence" }, false, "Paused after 5 minutes of silence."],
    [{ state: "idle" }, true, "Stopped"],
    [{ state: "idle" }, false, "Not listening"],
  ])("label of %j", (over, ran, label) => {
    expect(listeningLabel(status(over), ran)).toBe(label);
  });
});
