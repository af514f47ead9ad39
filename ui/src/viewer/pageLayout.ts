// The column's geometry without the DOM: the pages' sizes (measured, or page 1's until then), the
// scale each is drawn at, which pages meet the view, and the point a layout change keeps in place.
import type { FitMode } from "../store/state";
import { computeFitScale } from "./geometry";

/** A page's size at scale 1 (PDF units as CSS pixels, its rotation applied). */
export interface PageSize {
  width: number;
  height: number;
}

/** The size every page has before it is measured: page 1's (as pdf.js's own viewer does). */
export interface PageSizes<Doc> {
  doc: Doc;
  base: PageSize;
  measured: readonly (PageSize | undefined)[];
}

/** One page as laid out: its box in CSS pixels and the scale it is drawn at. */
export interface PageBox {
  width: number;
  height: number;
  scale: number;
  measured: boolean;
}

export interface FitBox {
  /** The width of a page's wrapper. */
  width: number;
  /** The height a whole page is to fit into. */
  height: number;
}

export function layOutPages<Doc>(sizes: PageSizes<Doc>, count: number, scale: number, fitMode: FitMode, fit: FitBox): PageBox[] {
  const boxes: PageBox[] = new Array(count);
  for (let i = 0; i < count; i++) {
    const size = sizes.measured[i] ?? sizes.base;
    const pageScale = computeFitScale({
      pageWidth: size.width,
      pageHeight: size.height,
      fitMode,
      scale,
      availableWidth: fit.width,
      availableHeight: fit.height,
    });
    boxes[i] = {
      width: Math.floor(size.width * pageScale),
      height: Math.floor(size.height * pageScale),
      scale: pageScale,
      measured: sizes.measured[i] !== undefined,
    };
  }
  return boxes;
}

/** 1-based pages, first to last. */
export interface Band {
  first: number;
  last: number;
}

/** The pages whose extent [top, bottom) meets the view [from, to), by binary search over pages in
 *  column order; the page nearest below `from` when none does. `count` must be at least 1. */
export function pagesInView(count: number, top: (n: number) => number, bottom: (n: number) => number, from: number, to: number): Band {
  // The first page that ends below `from`.
  let lo = 1;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (bottom(mid) <= from) lo = mid + 1;
    else hi = mid;
  }
  const first = lo;
  let last = first;
  while (last < count && top(last + 1) < to) last++;
  return { first, last };
}

/** A point of the column held through a layout change: fractions down a page's wrapper and across
 *  the page. */
export interface Anchor {
  page: number;
  down: number;
  across: number;
  /** The view was at the column's end, where a change of page sizes keeps it. */
  atEnd: boolean;
  /** The page at the view's top and how far the view's top is below that page's top, in pixels:
   *  page sizes that arrive keep it there, so that the page the reader is at does not move when it
   *  is measured itself. */
  topPage: number;
  intoTop: number;
}
