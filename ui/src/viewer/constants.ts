/** Zoom in multiplies the scale by this, zoom out divides by it. */
export const ZOOM_STEP = 1.2;
/** Zoom out stops here; zoom in has no upper bound. */
export const MIN_SCALE = 0.25;
/** Pixels taken off the available width before fitting, so a fitted page is not edge to edge. */
export const FIT_MARGIN = 24;
/** After a programmatic scroll, scrolling does not move the current page for this long. */
export const SCROLL_GUARD_MS = 800;
/** A citation highlight is cleared this long after it was set (the flash animation's length). */
export const HIGHLIGHT_FLASH_MS = 3000;
/** Stands in for the available height of "Fit page" when it measures 0. */
export const FALLBACK_FIT_HEIGHT = 800;
