// Images attached to feedback: checked, shrunk in the page when large (or WebP) and encoded as
// base64 so that one request stays small.

export const ACCEPTED_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"] as const;
export const REENCODE_ABOVE_BYTES = 614_400;
export const MAX_IMAGE_BYTES = 1_048_576;
export const MAX_SIDE = 1920;
export const JPEG_QUALITIES = [0.86, 0.76, 0.64, 0.5] as const;
export const MAX_IMAGES = 3;

export const WRONG_TYPE = "Add a PNG, JPEG, WebP or GIF image.";
export const UNREADABLE = "That image couldn't be read. Try another one.";
export const TOO_LARGE = "That image is too large to send, even made smaller. Try a smaller screenshot.";
export const TOO_MANY = "Up to 3 images. Remove one to add another.";

/** Decoding and encoding, a layer of its own so the limits can be checked without a canvas. */
export interface ImageCodec {
  decode(file: Blob): Promise<{ width: number; height: number; source: CanvasImageSource }>;
  /** Draws the image on a white background at the given size and encodes it; null when encoding fails. */
  encode(image: CanvasImageSource, width: number, height: number, type: "image/png" | "image/jpeg", quality?: number): Promise<Blob | null>;
}

export const canvasCodec: ImageCodec = {
  async decode(file) {
    const bitmap = await createImageBitmap(file);
    return { width: bitmap.width, height: bitmap.height, source: bitmap };
  },
  encode(image, width, height, type, quality) {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext("2d");
    if (!ctx) return Promise.resolve(null);
    // Transparent parts become white, as JPEG has no transparency.
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, width, height);
    ctx.drawImage(image, 0, 0, width, height);
    return new Promise((resolve) => canvas.toBlob((blob) => resolve(blob), type, quality));
  },
};

/** The size of the longer side at most 1920 pixels, never enlarged, each side at least 1. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export type PreparedBytes = { ok: true; type: string; blob: Blob } | { ok: false; message: string };

/** Checks and, when needed, shrinks one image. */
export async function prepareImageBytes(file: Blob, codec: ImageCodec = canvasCodec): Promise<PreparedBytes> {
  if (!(ACCEPTED_TYPES as readonly string[]).includes(file.type)) return { ok: false, message: WRONG_TYPE };
  let result: { type: string; blob: Blob } = { type: file.type, blob: file };
  if (file.size > REENCODE_ABOVE_BYTES || file.type === "image/webp") {
    let decoded;
    try {
      decoded = await codec.decode(file);
    } catch {
      return { ok: false, message: UNREADABLE };
    }
    const size = scaledSize(decoded.width, decoded.height);
    let best: Blob | null = null;
    let bestType: "image/png" | "image/jpeg" = "image/png";
    try {
      best = await codec.encode(decoded.source, size.width, size.height, "image/png");
      for (const quality of JPEG_QUALITIES) {
        if (best !== null && best.size <= REENCODE_ABOVE_BYTES) break;
        const jpeg = await codec.encode(decoded.source, size.width, size.height, "image/jpeg", quality);
        if (jpeg !== null && (best === null || jpeg.size < best.size)) {
          best = jpeg;
          bestType = "image/jpeg";
        }
      }
    } catch {
      return { ok: false, message: UNREADABLE };
    }
    if (best === null) return { ok: false, message: UNREADABLE };
    result = { type: bestType, blob: best };
  }
  if (result.blob.size > MAX_IMAGE_BYTES) return { ok: false, message: TOO_LARGE };
  return { ok: true, ...result };
}

/** Base64 of a blob's bytes. */
export function base64Of(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error(UNREADABLE));
    reader.readAsDataURL(blob);
  });
}

/** How many of `incoming` files fit beside those held and being prepared, and whether some were left out. */
export function takeFiles<T>(incoming: readonly T[], held: number, preparing: number): { take: T[]; refused: boolean } {
  const free = Math.max(0, MAX_IMAGES - held - preparing);
  return { take: incoming.slice(0, free), refused: incoming.length > free };
}
