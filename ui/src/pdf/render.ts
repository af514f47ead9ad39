// Drawing one page: the canvas at a scale, and the library's text layer laid over it.
import { TextLayer } from "pdfjs-dist";
import type { PdfPage, PdfViewport } from "./types";

/** Most pixels a page's canvas holds (pdf.js's own viewer's default limit): a page larger than this
 *  at its scale and the screen's density is drawn at this many pixels and shown stretched, as a
 *  larger canvas fails to allocate and shows as broken. */
export const MAX_CANVAS_PIXELS = 2 ** 25;

const density = () => window.devicePixelRatio || 1;

/** Canvas pixels per CSS pixel for a page of this CSS size: the screen's density, less where that
 *  would pass MAX_CANVAS_PIXELS. */
function pixelRatio(width: number, height: number): number {
  return Math.min(density(), Math.sqrt(MAX_CANVAS_PIXELS / (width * height)));
}

/** The pixels of the canvas that a page of this CSS size is drawn on. */
export function canvasPixels(width: number, height: number): number {
  return Math.min(MAX_CANVAS_PIXELS, width * height * density() ** 2);
}

/** Whether the page at `scale` is drawn at MAX_CANVAS_PIXELS: below the screen's density, so that
 *  its canvas holds the same drawing at every such scale, only shown larger or smaller. */
export function atCanvasCap(page: PdfPage, scale: number): boolean {
  const viewport = page.getViewport({ scale });
  return pixelRatio(viewport.width, viewport.height) < density();
}

function showAt(canvas: HTMLCanvasElement, viewport: PdfViewport): void {
  canvas.style.width = `${Math.floor(viewport.width)}px`;
  canvas.style.height = `${Math.floor(viewport.height)}px`;
}

/** Shows a canvas drawn at the cap at another scale that is at the cap too, without drawing it
 *  again; returns the viewport of that scale, as a draw would. */
export function stretchCanvas(page: PdfPage, canvas: HTMLCanvasElement, scale: number): PdfViewport {
  const viewport = page.getViewport({ scale });
  showAt(canvas, viewport);
  return viewport;
}

/** A render in progress; `cancel` stops it, and its promise then rejects. */
export interface PageRender<T> {
  promise: Promise<T>;
  cancel(): void;
}

/** Draws the page into the canvas at `scale`, sharp on high-density screens up to
 *  MAX_CANVAS_PIXELS; resolves with the viewport used, through which highlight boxes are placed.
 *
 *  The library paints in slices of about 15 ms of script, one per animation frame. The browser
 *  records a canvas's drawing commands and rasterizes them later, when the frame is committed,
 *  which can take several times the slice's own time: so after each slice, in a task of its own,
 *  one pixel is read, which rasterizes what the slice drew there, and the next slice follows
 *  after that. The canvas is one the browser keeps in memory for reading (as the library's own
 *  viewer does), where that read costs nothing more. */
export function renderPageCanvas(
  page: PdfPage,
  canvas: HTMLCanvasElement,
  scale: number,
): PageRender<PdfViewport> {
  const viewport = page.getViewport({ scale });
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) {
    return { promise: Promise.reject(new Error("Could not get canvas context")), cancel() {} };
  }
  const ratio = pixelRatio(viewport.width, viewport.height);
  canvas.width = Math.floor(viewport.width * ratio);
  canvas.height = Math.floor(viewport.height * ratio);
  showAt(canvas, viewport);
  context.scale(ratio, ratio);
  const task = page.render({ canvasContext: context, viewport });
  let pause: ReturnType<typeof setTimeout> | undefined;
  task.onContinue = (next: () => void) => {
    pause = setTimeout(() => {
      context.getImageData(0, 0, 1, 1);
      next();
    }, 0);
  };
  return {
    promise: task.promise.then(() => viewport),
    cancel: () => {
      clearTimeout(pause);
      task.cancel();
    },
  };
}

/** Builds the text layer into `container` (emptied first); resolves with whether the page has
 *  any non-blank text. */
export function renderTextLayer(
  page: PdfPage,
  container: HTMLElement,
  scale: number,
): PageRender<boolean> {
  let layer: TextLayer | null = null;
  let cancelled = false;
  const promise = (async () => {
    const viewport = page.getViewport({ scale });
    const textContent = await page.getTextContent();
    if (cancelled) throw new Error("text layer cancelled");
    container.replaceChildren();
    container.style.setProperty("--scale-factor", String(viewport.scale));
    layer = new TextLayer({ textContentSource: textContent, container, viewport });
    await layer.render();
    return textContent.items.some((item) => "str" in item && item.str.trim() !== "");
  })();
  return {
    promise,
    cancel: () => {
      cancelled = true;
      layer?.cancel();
    },
  };
}
