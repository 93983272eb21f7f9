// Renders the brand images from their SVG sources in web/brand into web/generated/brand, which
// the build serves as "/brand/": the application icon in four variants, the wordmark in four
// colours, the banner, and the mascot's five poses as full PNGs and 256-pixel WebPs (listening
// also at 512). The site's root icons go into web/generated/root, which the build serves from "/":
// favicon.ico holds the small drawing (favicon-small) at 16 pixels and the application icon at 32
// and 48; favicon-96x96.png, icon-192.png and icon-512.png are the application icon; the touch icon
// (apple-touch-icon.png) and the web app's maskable icons (icon-maskable-192.png and -512.png) are
// its full square (app-icon-square), since those places cut their own shape and a transparent
// corner would show as black or white there. PNGs come from rsvg-convert (Debian's
// librsvg2-bin), WebPs from cwebp (Debian's webp); without either tool the build stops and says
// which package to install.
//
// A source may include another one with {{name}}: "name.svg.part" as it is, or "name.svg" without
// its <svg> wrapper. Run with `npm run brand` (the build runs it first).

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const sources = join(web, "brand");
const out = join(web, "generated", "brand");
const rootOut = join(web, "generated", "root");

const TOOLS = [
  ["rsvg-convert", "--version", "librsvg2-bin"],
  ["cwebp", "-version", "webp"],
  ["dwebp", "-version", "webp"],
];

const POSES = ["vyring", "incognito", "listening", "noticing", "withyou"];
const WORDMARKS = [
  ["wordmark.png", "#1f8a9e"],
  ["wordmark-black.png", "#0e131b"],
  ["wordmark-light.png", "#f4f7fb"],
  ["wordmark-teal.png", "#176f80"],
];

/** The images to make: file name, source, pixel width and height, and the colour to draw in. */
const IMAGES = [
  { file: "app-icon.png", source: "app-icon", width: 512, height: 512 },
  { file: "app-icon-cyan.png", source: "app-icon-cyan", width: 512, height: 512 },
  { file: "app-icon-light.png", source: "app-icon-light", width: 512, height: 512 },
  { file: "app-icon-with-workmark.png", source: "app-icon-with-workmark", width: 1200, height: 400 },
  ...WORDMARKS.map(([file, color]) => ({ file, source: "wordmark", width: 1200, height: 320, color })),
  { file: "brand-banner.png", source: "brand-banner", width: 2400, height: 1260 },
  { file: "brand-banner-1200.webp", source: "brand-banner", width: 1200, height: 630 },
  ...POSES.flatMap((pose) => [
    { file: `mascot-${pose}.png`, source: `mascot-${pose}`, width: 1024, height: 1024 },
    { file: `mascot-${pose}-256.webp`, source: `mascot-${pose}`, width: 256, height: 256 },
  ]),
  { file: "mascot-listening-512.webp", source: "mascot-listening", width: 512, height: 512 },
];

/** The root icons: each PNG's source and size, and the .ico's images. */
const ROOT_PNGS = [
  ["favicon-96x96.png", "app-icon", 96],
  ["apple-touch-icon.png", "app-icon-square", 180],
  ["icon-192.png", "app-icon", 192],
  ["icon-512.png", "app-icon", 512],
  ["icon-maskable-192.png", "app-icon-square", 192],
  ["icon-maskable-512.png", "app-icon-square", 512],
];
const ICO_IMAGES = [
  ["favicon-small", 16],
  ["app-icon", 32],
  ["app-icon", 48],
];

function fail(message) {
  console.error(`brand: ${message}`);
  process.exit(1);
}

function checkTools() {
  for (const [tool, flag, pkg] of TOOLS) {
    try {
      execFileSync(tool, [flag], { stdio: "ignore" });
    } catch {
      fail(`${tool} is needed to render the brand images and was not found. Install the Debian package ${pkg} (scripts/setup.sh does).`);
    }
  }
}

/** The source's text with every {{name}} replaced, depth first. */
function expand(name, seen = []) {
  if (seen.includes(name)) fail(`${name} includes itself through ${seen.join(" → ")}.`);
  const part = join(sources, `${name}.svg.part`);
  const whole = join(sources, `${name}.svg`);
  let text;
  if (existsSync(part)) text = readFileSync(part, "utf8");
  else if (existsSync(whole)) {
    text = readFileSync(whole, "utf8");
    // An included drawing gives its content, not its own <svg> element.
    if (seen.length > 0) text = text.replace(/^[\s\S]*?<svg[^>]*>/, "").replace(/<\/svg>\s*$/, "");
  } else fail(`no source named ${name} in web/brand${seen.length ? ` (included by ${seen[seen.length - 1]})` : ""}.`);
  return text.replace(/\{\{([a-z0-9-]+)\}\}/g, (_, inner) => expand(inner, [...seen, name]));
}

function run(tool, args) {
  try {
    execFileSync(tool, args, { stdio: ["ignore", "ignore", "pipe"] });
  } catch (error) {
    fail(`${tool} failed: ${String(error.stderr ?? error.message).trim()}`);
  }
}

/** A PNG of the SVG file at `width` by `height` pixels, written to `target`. */
function renderPng(svgFile, width, height, target) {
  run("rsvg-convert", ["-w", String(width), "-h", String(height), "-f", "png", "-o", target, svgFile]);
}

/** The raw RGBA pixels (rows top to bottom) of the SVG file at `size` by `size`: the native
 * window's icon, which the program embeds. A lossless WebP that keeps every pixel's colour is
 * turned into a PAM image, whose pixels follow its text header. */
function rgbaOf(svgFile, size, scratch) {
  const png = join(scratch, `window-icon-${size}.png`);
  const webp = join(scratch, `window-icon-${size}.webp`);
  const pam = join(scratch, `window-icon-${size}.pam`);
  renderPng(svgFile, size, size, png);
  run("cwebp", ["-quiet", "-lossless", "-exact", png, "-o", webp]);
  run("dwebp", ["-quiet", "-pam", webp, "-o", pam]);
  const bytes = readFileSync(pam);
  const end = bytes.indexOf("ENDHDR\n");
  const header = bytes.subarray(0, Math.max(end, 0)).toString("latin1");
  const pixels = end < 0 ? Buffer.alloc(0) : bytes.subarray(end + "ENDHDR\n".length);
  if (!/\bDEPTH 4\b/.test(header) || !/\bMAXVAL 255\b/.test(header) || pixels.length !== size * size * 4) {
    fail(`the ${size}-pixel window icon did not come out as RGBA pixels.`);
  }
  return pixels;
}

/** An icon file holding square PNG images (one per entry of `pngs`, each `[size, bytes]`). */
function icoOf(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0); // reserved
  head.writeUInt16LE(1, 2); // an icon
  head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach(([size, bytes], i) => {
    const at = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, at); // width and height; 0 means 256
    head.writeUInt8(size >= 256 ? 0 : size, at + 1);
    head.writeUInt16LE(1, at + 4); // colour planes
    head.writeUInt16LE(32, at + 6); // bits per pixel
    head.writeUInt32LE(bytes.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += bytes.length;
  });
  return Buffer.concat([head, ...pngs.map(([, bytes]) => bytes)]);
}

checkTools();
mkdirSync(out, { recursive: true });
mkdirSync(rootOut, { recursive: true });
const scratch = mkdtempSync(join(tmpdir(), "olvarn-brand-"));
try {
  for (const image of IMAGES) {
    let svg = expand(image.source);
    if (image.color) svg = svg.replace(/<svg\b/, `<svg color="${image.color}"`);
    const svgFile = join(scratch, `${image.file}.svg`);
    writeFileSync(svgFile, svg);
    const target = join(out, image.file);
    if (image.file.endsWith(".png")) {
      renderPng(svgFile, image.width, image.height, target);
    } else {
      const png = join(scratch, `${image.file}.png`);
      renderPng(svgFile, image.width, image.height, png);
      run("cwebp", ["-quiet", "-q", "90", "-alpha_q", "100", png, "-o", target]);
    }
  }
  const rootSource = (name) => {
    const file = join(scratch, `root-${name}.svg`);
    if (!existsSync(file)) writeFileSync(file, expand(name));
    return file;
  };
  for (const [file, source, size] of ROOT_PNGS) renderPng(rootSource(source), size, size, join(rootOut, file));
  const icoImages = ICO_IMAGES.map(([source, size]) => {
    const png = join(scratch, `favicon-${size}.png`);
    renderPng(rootSource(source), size, size, png);
    return [size, readFileSync(png)];
  });
  writeFileSync(join(rootOut, "favicon.ico"), icoOf(icoImages));
  writeFileSync(join(out, "window-icon-32.rgba"), rgbaOf(rootSource("app-icon"), 32, scratch));
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`brand: ${IMAGES.length} images in ${out}, ${ROOT_PNGS.length + 1} icons in ${rootOut}`);
