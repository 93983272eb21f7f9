// Draws the placeholder application icons into public/ (a ring on a rounded teal square).
// Run with `node scripts/make-icons.mjs`; the results are committed, so builds do not need it.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const TEAL = [0x1f, 0x8a, 0x9e];

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Coverage of a pixel by a shape, from 4 x 4 samples, for smooth edges.
function coverage(x, y, inside) {
  let hits = 0;
  for (let i = 0; i < 4; i += 1)
    for (let j = 0; j < 4; j += 1) if (inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4)) hits += 1;
  return hits / 16;
}

function png(size) {
  const radius = size / 5;
  const centre = size / 2;
  const ringOuter = size * 0.32;
  const ringInner = size * 0.2;
  const inSquare = (x, y) => {
    const dx = Math.max(radius - x, 0, x - (size - radius));
    const dy = Math.max(radius - y, 0, y - (size - radius));
    return dx * dx + dy * dy <= radius * radius;
  };
  const inRing = (x, y) => {
    const d = Math.hypot(x - centre, y - centre);
    return d <= ringOuter && d >= ringInner;
  };
  const rows = [];
  for (let y = 0; y < size; y += 1) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x += 1) {
      const square = coverage(x, y, inSquare);
      const ring = coverage(x, y, inRing);
      const mix = (c) => Math.round(c + (255 - c) * ring);
      row.set([mix(TEAL[0]), mix(TEAL[1]), mix(TEAL[2]), Math.round(255 * square)], 1 + x * 4);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An icon file holding one PNG image.
function ico(size) {
  const image = png(size);
  const dir = Buffer.alloc(22);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(1, 4);
  dir.writeUInt8(size, 6);
  dir.writeUInt8(size, 7);
  dir.writeUInt16LE(1, 10);
  dir.writeUInt16LE(32, 12);
  dir.writeUInt32LE(image.length, 14);
  dir.writeUInt32LE(22, 18);
  return Buffer.concat([dir, image]);
}

const out = new URL("../public/", import.meta.url);
writeFileSync(new URL("favicon.ico", out), ico(48));
writeFileSync(new URL("favicon-96x96.png", out), png(96));
writeFileSync(new URL("apple-touch-icon.png", out), png(180));
writeFileSync(new URL("icon-192.png", out), png(192));
writeFileSync(new URL("icon-512.png", out), png(512));
