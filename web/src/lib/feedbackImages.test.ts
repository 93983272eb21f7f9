import { describe, expect, it, vi } from "vitest";
import { MAX_IMAGE_BYTES, prepareImageBytes, scaledSize, takeFiles, TOO_LARGE, UNREADABLE, canvasCodec, WRONG_TYPE, type ImageCodec } from "./feedbackImages";

const KB = 1024;

function file(bytes: number, type: string): Blob {
  return new Blob([new Uint8Array(bytes)], { type });
}

/** A codec whose encodings have the given sizes, recording what it was asked for. */
function codec(sizes: { png: number; jpeg: Record<number, number> }, dims = { width: 3840, height: 2160 }) {
  const asked: string[] = [];
  const fake: ImageCodec = {
    decode: async () => ({ ...dims, source: {} as CanvasImageSource }),
    encode: async (_image, width, height, type, quality) => {
      asked.push(`${type}${quality ?? ""}@${width}x${height}`);
      const size = type === "image/png" ? sizes.png : sizes.jpeg[quality ?? 0] ?? 0;
      return file(size, type);
    },
  };
  return { fake, asked };
}

describe("feedback images", () => {
  it("sends a 500 KB PNG as it is", async () => {
    const { fake, asked } = codec({ png: 1, jpeg: {} });
    const prepared = await prepareImageBytes(file(500 * KB, "image/png"), fake);
    expect(prepared).toMatchObject({ ok: true, type: "image/png" });
    expect(asked).toEqual([]);
  });

  it("scales and re-encodes a 700 KB PNG, keeping the PNG when it fits", async () => {
    const { fake, asked } = codec({ png: 400 * KB, jpeg: {} });
    const prepared = await prepareImageBytes(file(700 * KB, "image/png"), fake);
    expect(prepared.ok && [prepared.type, prepared.blob.size]).toEqual(["image/png", 400 * KB]);
    expect(asked).toEqual(["image/png@1920x1080"]);
  });

  it("tries JPEG qualities in order, keeping only smaller results, until one fits", async () => {
    const { fake, asked } = codec({ png: 2000 * KB, jpeg: { 0.86: 900 * KB, 0.76: 950 * KB, 0.64: 590 * KB, 0.5: 100 * KB } });
    const prepared = await prepareImageBytes(file(3000 * KB, "image/jpeg"), fake);
    expect(prepared.ok && [prepared.type, prepared.blob.size]).toEqual(["image/jpeg", 590 * KB]);
    expect(asked).toEqual(["image/png@1920x1080", "image/jpeg0.86@1920x1080", "image/jpeg0.76@1920x1080", "image/jpeg0.64@1920x1080"]);
  });

  it("refuses a photo that is still above 1 MiB after every quality", async () => {
    const { fake } = codec({ png: 3000 * KB, jpeg: { 0.86: 2000 * KB, 0.76: 1500 * KB, 0.64: 1200 * KB, 0.5: MAX_IMAGE_BYTES + 1 } });
    expect(await prepareImageBytes(file(3000 * KB, "image/jpeg"), fake)).toEqual({ ok: false, message: TOO_LARGE });
  });

  it("always re-encodes WebP, and refuses other types and unreadable files", async () => {
    const { fake, asked } = codec({ png: 10 * KB, jpeg: {} }, { width: 10, height: 20 });
    expect(await prepareImageBytes(file(5 * KB, "image/webp"), fake)).toMatchObject({ ok: true, type: "image/png" });
    expect(asked).toEqual(["image/png@10x20"]);
    expect(await prepareImageBytes(file(5 * KB, "image/bmp"), fake)).toEqual({ ok: false, message: WRONG_TYPE });
    const broken: ImageCodec = { ...fake, decode: async () => Promise.reject(new Error("bad")) };
    expect(await prepareImageBytes(file(5 * KB, "image/webp"), broken)).toEqual({ ok: false, message: UNREADABLE });
  });

  it.each([
    [4000, 1000, { width: 1920, height: 480 }],
    [800, 600, { width: 800, height: 600 }],
    [10000, 1, { width: 1920, height: 1 }],
  ])("scales %i×%i to %j", (w, h, size) => {
    expect(scaledSize(w, h)).toEqual(size);
  });

  it("takes only the free slots and says so", () => {
    expect(takeFiles([1, 2, 3, 4, 5], 0, 0)).toEqual({ take: [1, 2, 3], refused: true });
    expect(takeFiles([1], 2, 1)).toEqual({ take: [], refused: true });
    expect(takeFiles([1], 1, 0)).toEqual({ take: [1], refused: false });
  });
});

describe("canvas encoding", () => {
  it("paints white under the image before drawing it, so transparency becomes white", async () => {
    const calls: string[] = [];
    const ctx = {
      set fillStyle(value: string) {
        calls.push(`fill ${value}`);
      },
      fillRect: (...a: number[]) => calls.push(`rect ${a.join(",")}`),
      drawImage: (_i: unknown, ...a: number[]) => calls.push(`draw ${a.join(",")}`),
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation(function (callback, type) {
      callback(new Blob(["x"], { type }));
    });
    const blob = await canvasCodec.encode({} as CanvasImageSource, 30, 20, "image/jpeg", 0.86);
    expect(blob?.type).toBe("image/jpeg");
    expect(calls).toEqual(["fill #ffffff", "rect 0,0,30,20", "draw 0,0,30,20"]);
  });
});
