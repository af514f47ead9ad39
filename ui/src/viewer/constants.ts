/** Zoom in multiplies the scale by this, zoom out divides by it. */
export const ZOOM_STEP = 1.2;
/** Zoom out stops here; zoom in has no upper bound (the canvas's pixel cap keeps a page drawable). */
export const MIN_SCALE = 0.25;
/** Pixels taken off the available width before fitting, so a fitted page is not edge to edge. */
export const FIT_MARGIN = 24;
/** A programmatic scroll that has sent no scroll event for this long has ended (one to where the
 *  column already is sends none at all). */
export const SCROLL_GUARD_MS = 800;
/** A citation highlight is cleared this long after it was set (the flash animation's length). */
export const HIGHLIGHT_FLASH_MS = 3000;
/** Stands in for the available height of "Fit page" when it measures 0. */
export const FALLBACK_FIT_HEIGHT = 800;
/** Pages on either side of those in view that are measured first, and pages ahead of the view in
 *  the scroll's direction that are drawn before the column reaches them. */
export const NEAR_PAGES = 3;
/** Most pixels a canvas drawn for a page not in view may hold (a page ahead, or a kept page after a
 *  zoom): a letter page at 150 % on a screen of density 2 is under it; a larger page is drawn once
 *  it comes into view, so that a zoom's drawing goes to the page the reader sees. */
export const AHEAD_PIXELS = 2 ** 23;
/** The pages drawn last that keep their drawing, while they are this many pages from the view at
 *  most, so that scrolling back finds them drawn; the others give their canvas and text layer
 *  back, so memory does not grow with the book. */
export const KEPT_PAGES = 10;
/** Pages whose sizes are asked for together, one slice after the other, once every page's wrapper
 *  is mounted (all of them, so that pages are measured before the reader reaches them). */
export const MEASURE_SLICE = 100;
/** Page wrappers mounted per task after page 1 is drawn: all of a long book's at once would hold
 *  the main thread for a long task (about 100 ms at 2,000 pages). */
export const MOUNT_SLICE = 250;
/** The 16-px space above and below each page, which a fitted page leaves free. */
export const PAGE_GAP = 16;
