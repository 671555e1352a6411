// Real canvases for tests: the page's <canvas> elements drawn by Skia (@napi-rs/canvas), so a test can decode
// the PNG a screen produces. jsdom itself draws nothing.
import { createCanvas, type Canvas } from "@napi-rs/canvas";
import { vi } from "vitest";

const backing = new WeakMap<HTMLCanvasElement, Canvas>();

function skiaFor(element: HTMLCanvasElement): Canvas {
  let canvas = backing.get(element);
  if (!canvas || canvas.width !== element.width || canvas.height !== element.height) {
    canvas = createCanvas(element.width, element.height);
    backing.set(element, canvas);
  }
  return canvas;
}

/** Backs every canvas element with a Skia canvas until the test's mocks are restored. */
export function backCanvasesWithSkia(): void {
  const proto = HTMLCanvasElement.prototype;
  vi.spyOn(proto, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    return skiaFor(this).getContext("2d") as unknown as RenderingContext;
  } as typeof proto.getContext);
  vi.spyOn(proto, "toDataURL").mockImplementation(function (this: HTMLCanvasElement) {
    return skiaFor(this).toDataURL("image/png");
  });
  vi.spyOn(proto, "toBlob").mockImplementation(function (this: HTMLCanvasElement, callback: BlobCallback) {
    const bytes = skiaFor(this).toBuffer("image/png");
    callback(new Blob([new Uint8Array(bytes)], { type: "image/png" }));
  });
}

export const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

/** The width and height of a PNG's header chunk; fails when the bytes are not a PNG. */
export function pngSize(bytes: Uint8Array): { width: number; height: number } {
  if (!PNG_SIGNATURE.every((byte, i) => bytes[i] === byte)) throw new Error("not a PNG signature");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const type = String.fromCharCode(...bytes.slice(12, 16));
  if (view.getUint32(8) !== 13 || type !== "IHDR") throw new Error("no IHDR chunk first");
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

export function base64Bytes(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}
