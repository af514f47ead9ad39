// Page geometry: where a quad of PDF user space lands on the rendered page, and the scale at
// which a page is drawn.
import type { Quad } from "../records/records";
import type { FitMode } from "../store/state";
import { FALLBACK_FIT_HEIGHT, FIT_MARGIN } from "./constants";

/** A box in page pixels, from the page's top-left corner. */
export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The part of a render viewport that maps PDF user space to page pixels: (x, y) goes to
 *  (a·x + c·y + e, b·x + d·y + f) for the transform [a, b, c, d, e, f]. */
export interface ViewportTransform {
  transform: number[];
}

/** The box of a quad on the page as drawn through `viewport`, spanning its two mapped corners. */
export function quadToRect(quad: Quad, viewport: ViewportTransform): Rect {
  const [a, b, c, d, e, f] = viewport.transform;
  const map = (x: number, y: number) => [a * x + c * y + e, b * x + d * y + f];
  const [px0, py0] = map(quad.x0, quad.y0);
  const [px1, py1] = map(quad.x1, quad.y1);
  return {
    left: Math.min(px0, px1),
    top: Math.min(py0, py1),
    width: Math.abs(px1 - px0),
    height: Math.abs(py1 - py0),
  };
}

export interface FitInput {
  /** The page's size at scale 1. */
  pageWidth: number;
  pageHeight: number;
  fitMode: FitMode;
  scale: number;
  /** The width of the page's wrapper. */
  availableWidth: number;
  /** The height the whole page is to fit into. */
  availableHeight: number;
}

/** The scale at which a page is drawn: the stored one, or the one that fits it. */
export function computeFitScale(input: FitInput): number {
  const { pageWidth, pageHeight, fitMode, scale, availableWidth, availableHeight } = input;
  if (!fitMode || availableWidth === 0) return scale;
  const byWidth = Math.max(1, availableWidth - FIT_MARGIN) / pageWidth;
  if (fitMode === "width") return byWidth;
  return Math.min(byWidth, (availableHeight || FALLBACK_FIT_HEIGHT) / pageHeight);
}

/** The page whose top is nearest to 0 (the first one on a tie), 1-based; 1 when there is none. */
export function nearestPage(tops: readonly number[]): number {
  let best = 0;
  for (let i = 1; i < tops.length; i++) {
    if (Math.abs(tops[i]) < Math.abs(tops[best])) best = i;
  }
  return best + 1;
}
