// @vitest-environment node
// The palettes of the token sheet, read from the sheet itself: every text colour against every
// ground it is drawn on (and its own soft tint over that ground) meets 4.5:1, text on a filled
// accent control too, and the focus mark (the accent) stands 3:1 against every ground.

import { describe, expect, it } from "vitest";

// The sheet as written, read from disk: the test runner hands an imported style sheet over empty.
// (The front end's types know no Node modules, hence the untyped import.)
const fs = (await import(/* @vite-ignore */ "node:" + "fs")) as { readFileSync: (path: URL, encoding: "utf8") => string };
const SHEET = fs.readFileSync(new URL("./tokens.css", import.meta.url), "utf8");

type Rgba = [number, number, number, number];

/** The `--color-*` declarations of the palette rule whose colour scheme is `scheme`. */
function palette(scheme: "light" | "dark"): Map<string, Rgba> {
  const body = [...SHEET.matchAll(/\{([^}]*)\}/g)].map((m) => m[1]!).find((b) => b.includes(`color-scheme: ${scheme};`));
  if (body === undefined) throw new Error(`the sheet has no ${scheme} palette`);
  const colours = new Map<string, Rgba>();
  for (const [, name, value] of body.matchAll(/--color-([\w-]+):\s*([^;]+);/g)) {
    const parsed = parseColour(value!.trim());
    if (parsed) colours.set(name!, parsed);
  }
  return colours;
}

function parseColour(value: string): Rgba | null {
  const hex = value.match(/^#([0-9a-f]{6})$/i);
  if (hex) {
    const n = parseInt(hex[1]!, 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
  }
  const rgb = value.match(/^rgb\((\d+) (\d+) (\d+) \/ (\d+)%\)$/);
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), Number(rgb[4]) / 100];
  return null;
}

/** `top` drawn over the opaque `under`. */
function over(top: Rgba, under: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i]! * a + under[i]! * (1 - a)).concat(1) as Rgba;
}

function luminance(c: Rgba): number {
  const [r, g, b] = c.slice(0, 3).map((v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

function contrast(a: Rgba, b: Rgba): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

const GROUNDS = ["background", "surface", "surface-raised", "surface-sunken"];
// Each text colour and the tints it is drawn on besides the plain grounds.
const TEXTS: [string, string[]][] = [
  ["text", ["selected", "accent-soft"]],
  ["text-muted", []],
  ["accent", ["accent-soft", "selected"]],
  ["you", ["accent-soft"]],
  ["danger", ["danger-soft"]],
  ["warning", ["warning-soft"]],
  ["success", ["success-soft"]],
  ["them", ["them-soft"]],
];

/** Every pair below its bound, as "text on ground: ratio". */
function shortfalls(colours: Map<string, Rgba>): string[] {
  const get = (name: string) => {
    const c = colours.get(name);
    if (!c) throw new Error(`the palette has no --color-${name}`);
    return c;
  };
  const low: string[] = [];
  const check = (what: string, ratio: number, bound: number) => {
    if (ratio < bound) low.push(`${what}: ${ratio.toFixed(2)}`);
  };
  for (const groundName of GROUNDS) {
    const ground = get(groundName);
    for (const [text, tints] of TEXTS) {
      check(`${text} on ${groundName}`, contrast(get(text), ground), 4.5);
      for (const tint of tints) check(`${text} on ${tint} over ${groundName}`, contrast(get(text), over(get(tint), ground)), 4.5);
    }
    check(`focus mark (accent) on ${groundName}`, contrast(get("accent"), ground), 3);
  }
  check("tooltip-text on tooltip", contrast(get("tooltip-text"), get("tooltip")), 4.5);
  for (const fill of ["accent", "accent-strong"]) check(`text-on-accent on ${fill}`, contrast(get("text-on-accent"), get(fill)), 4.5);
  return low;
}

describe("token sheet contrast", () => {
  it.each(["light", "dark"] as const)("the %s palette meets the contrast bounds", (scheme) => {
    expect(shortfalls(palette(scheme))).toEqual([]);
  });
});

describe("colours outside the token sheet", () => {
  const files = fs as unknown as { readdirSync: (path: URL, options: { recursive: true }) => string[] };
  const root = new URL("./", import.meta.url);
  const LITERAL = /#[0-9a-f]{6}\b|#[0-9a-f]{3}\b|\brgba?\(|\bhsla?\(|\b0x[0-9a-f]{6}\b/gi;
  // Image data, not a colour of the interface: a pasted image's transparent parts become white in its JPEG.
  const IMAGE_DATA = new Set(["lib/feedbackImages.ts: #ffffff"]);

  it("are written nowhere else: every sheet and component names a token", () => {
    const found: string[] = [];
    for (const path of files.readdirSync(root, { recursive: true })) {
      if (!/\.(css|tsx?)$/.test(path) || /\.test\.tsx?$/.test(path) || path === "tokens.css" || path.startsWith("test/")) continue;
      const text = fs.readFileSync(new URL(path, root), "utf8");
      for (const m of text.matchAll(LITERAL)) if (!IMAGE_DATA.has(`${path}: ${m[0]}`)) found.push(`${path}: ${m[0]}`);
    }
    expect(found).toEqual([]);
  });
});
