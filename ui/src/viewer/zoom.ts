import type { FitMode } from "../store/state";
import { MIN_SCALE, ZOOM_STEP } from "./constants";

export const zoomIn = (scale: number): number => scale * ZOOM_STEP;
export const zoomOut = (scale: number): number => Math.max(MIN_SCALE, scale / ZOOM_STEP);

/** "Fit" while a fit mode is on, else the scale in per cent to the nearest ten, halves up. */
export function zoomLabel(scale: number, fitMode: FitMode): string {
  if (fitMode) return "Fit";
  // Rounded to a few digits first so that 1.15 (114.999... per cent in binary) counts as a half.
  const tens = Math.round(Number((scale * 10).toFixed(9)));
  return `${tens * 10}%`;
}
