// The scrolling column of pages.
//
// Layout: page 1 alone is mounted until it is drawn; then the other pages' wrappers are mounted in
// page order, a slice per task, so that a long book holds the main thread for no long task. Every
// page has a wrapper at its size (page 1's size until the page is measured: near the view first,
// then every page, a slice at a time), so positions are known before anything else is drawn.
//
// Drawing: the pages in view are drawn first, then the pages ahead of the view in the direction
// of the reader's last scroll (down after a jump: the reader reads on from its page; the viewer's
// own scrolls leave it as it was); the pages drawn last keep their drawing while within KEPT_PAGES
// of the view.
// Those have a page view; the rest are empty boxes.
//
// Movement: a change of `currentPage` from the toolbar, the outline or a citation is a jump: the
// column scrolls to the page's top at once, and the scroll guard keeps tracking off until the
// scroll arrives (or ends, or the reader takes over). Until the reader moves the column, the jump
// holds: a layout change that moves its page (pages above it measured) scrolls to it again. A jump
// waits until its page's top can be reached (its page and enough below it mounted). The reader's
// own scrolling (wheel, keys, scrollbar) makes the page nearest the top current without moving the
// column. A zoom or fit keeps the point at the view's centre where it was; pages measured keep the
// page at the view's top where it was, or the column's end when the view was there. While the
// reader's scroll is under way the layout does not move under it: the column is never scrolled by
// the viewer (that would cut the browser's scroll short, End or Home among them), and page sizes
// that come meanwhile are held back until the scroll ends, except those of pages below the view
// that cannot pull the column's end above it (the browser's scroll would be clamped and land short).
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import type { PdfDocument } from "../../pdf/types";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { KEPT_PAGES, MOUNT_SLICE, NEAR_PAGES, PAGE_GAP, SCROLL_GUARD_MS } from "../../viewer/constants";
import { nearestPage } from "../../viewer/geometry";
import type { Anchor, Band, FitBox } from "../../viewer/pageLayout";
import { layOutPages, pagesInView } from "../../viewer/pageLayout";
import { createReaderScroll } from "../../viewer/readerScroll";
import { createScrollGuard } from "../../viewer/scrollGuard";
import { type DrawRank, PageView } from "../PageView/PageView";
import { usePageSizes } from "./usePageSizes";
import { useSelectionTracking } from "./useSelectionTracking";
import "./PdfViewer.css";

/** The column's side padding (PdfViewer.css): a page's wrapper is the column less this twice. */
const COLUMN_PADDING_X = 16;

const selectPdfDoc = (s: AppStore) => s.pdfDoc;
const selectColumn = (s: AppStore) => ({ currentPage: s.currentPage, scale: s.scale, fitMode: s.fitMode });

function EmptyViewer() {
  return (
    <div className="viewer-empty">
      <img className="viewer-logo" src="/quorelpdf_logo.svg" alt="Quorel PDF" />
      <div className="viewer-tagline">READ SMARTER · ASK ANYTHING</div>
      <div className="viewer-hint">Open a PDF to get started</div>
    </div>
  );
}

export function PdfViewer() {
  const pdfDoc = useAppStore(selectPdfDoc);
  if (!pdfDoc) return <EmptyViewer />;
  return <PageColumn pdfDoc={pdfDoc} />;
}

const wrapperOf = (column: HTMLElement, page: number) => column.children[page - 1] as HTMLElement | undefined;

/** A page far from the view: its box, with nothing drawn. */
const EmptyPage = memo(function EmptyPage({ pageNumber, width, height }: { pageNumber: number; width: number; height: number }) {
  return (
    <div className="page-view" style={{ width, height }}>
      <div className="page-number">{pageNumber}</div>
    </div>
  );
});

function PageColumn({ pdfDoc }: { pdfDoc: PdfDocument }) {
  const { currentPage, scale, fitMode } = useAppStore(useShallow(selectColumn));
  const [column, setColumn] = useState<HTMLDivElement | null>(null);
  const reader = useRef(createReaderScroll(SCROLL_GUARD_MS, () => releaseRef.current()));
  const releaseRef = useRef(() => {});
  /** The pages whose sizes are held back while the reader scrolls: all but those below the view
   *  whose whole height fits into the room below it. */
  const holdSizes = useCallback(
    (pages: number[]) => {
      const held = new Set<number>();
      if (!column || !reader.current.active()) return held;
      const bottom = column.scrollTop + column.clientHeight;
      let room = column.scrollHeight - bottom;
      for (const n of pages) {
        const wrapper = wrapperOf(column, n);
        if (wrapper && wrapper.offsetTop >= bottom && wrapper.offsetHeight <= room) room -= wrapper.offsetHeight;
        else held.add(n);
      }
      return held;
    },
    [column],
  );
  const { sizes, measure, measureRest, release } = usePageSizes(pdfDoc, holdSizes);
  releaseRef.current = release;
  const [fitBox, setFitBox] = useState<FitBox>({ width: 0, height: 0 });
  const [band, setBand] = useState<Band>({ first: 1, last: 1 });
  /** Whether the reader last moved the column down (or jumped); the pages ahead are drawn that way. */
  const [goingDown, setGoingDown] = useState(true);
  /** The column's offset at the last scroll event, whoever scrolled. */
  const lastTop = useRef(0);
  /** The pages drawn last, the most recent at the end, KEPT_PAGES at most. */
  const recent = useRef<number[]>([]);
  const [firstDrawn, setFirstDrawn] = useState<PdfDocument | null>(null);
  /** The wrappers mounted once page 1 of `doc` was drawn. */
  const [grown, setGrown] = useState<{ doc: PdfDocument | null; pages: number }>({ doc: null, pages: 0 });
  useSelectionTracking(column);

  const guard = useRef(createScrollGuard(SCROLL_GUARD_MS));
  /** The page a jump brings to the top, until the reader moves the column. */
  const jump = useRef<number | null>(null);
  /** The page tracking made current: the column is there already. */
  const tracked = useRef<number | null>(null);
  const anchor = useRef<Anchor | null>(null);

  const doc = sizes?.doc ?? null;
  const count = doc?.numPages ?? 0;
  /** The pages with a wrapper: page 1 alone until it is drawn, so that nothing holds up its draw. */
  const mounted = firstDrawn === doc && grown.doc === doc ? grown.pages : Math.min(count, 1);
  const boxes = useMemo(
    () => (sizes ? layOutPages(sizes, sizes.doc.numPages, scale, fitMode, fitBox) : []),
    [sizes, scale, fitMode, fitBox],
  );

  // The fit is taken from the column's size when the zoom, the fit or the document changes.
  useLayoutEffect(() => {
    if (!column) return;
    const width = Math.max(0, column.clientWidth - 2 * COLUMN_PADDING_X);
    const height = Math.max(0, column.clientHeight - 2 * PAGE_GAP);
    setFitBox((prev) => (prev.width === width && prev.height === height ? prev : { width, height }));
  }, [column, pdfDoc, scale, fitMode]);

  /** Scrolls to `top` (clamped to the column's range) under the guard; nothing when there. */
  const scrollToOffset = useCallback(
    (top: number, behavior: ScrollBehavior) => {
      if (!column) return;
      const target = Math.max(0, Math.min(top, column.scrollHeight - column.clientHeight));
      if (Math.abs(column.scrollTop - target) <= 1 && guard.current.target() === null) return;
      reader.current.ended();
      guard.current.start(target);
      column.scrollTo({ top: target, behavior });
    },
    [column],
  );

  /** Scrolls to the page's top once it can be reached: while pages below it are still to be
   *  mounted, the column's end could clamp the scroll short of it. */
  const scrollToPage = useCallback(
    (page: number, behavior: ScrollBehavior) => {
      const wrapper = column && wrapperOf(column, page);
      if (!wrapper) return;
      if (column.children.length < count && wrapper.offsetTop > column.scrollHeight - column.clientHeight) return;
      scrollToOffset(wrapper.offsetTop, behavior);
    },
    [column, count, scrollToOffset],
  );

  /** Reads which pages meet the view and the point at its centre. */
  const readView = useCallback(() => {
    if (!column || column.children.length === 0) return;
    const kids = column.children as HTMLCollectionOf<HTMLElement>;
    const from = column.scrollTop;
    const top = (n: number) => kids[n - 1].offsetTop;
    const bottom = (n: number) => kids[n - 1].offsetTop + kids[n - 1].offsetHeight;
    const seen = pagesInView(kids.length, top, bottom, from, from + column.clientHeight);
    setBand((prev) => (prev.first === seen.first && prev.last === seen.last ? prev : seen));
    const centre = from + column.clientHeight / 2;
    let page = seen.first;
    while (page < seen.last && bottom(page) <= centre) page++;
    const height = Math.max(1, kids[page - 1].offsetHeight);
    const box = kids[page - 1].firstElementChild as HTMLElement;
    anchor.current = {
      page,
      down: (centre - top(page)) / height,
      // Of the page's own box: the column's width still counts a page drawn at the old scale.
      across: (column.scrollLeft + column.clientWidth / 2 - box.offsetLeft) / Math.max(1, box.offsetWidth),
      // Not while page 1 is alone: the other pages come below it.
      atEnd: kids.length === count && from + column.clientHeight >= column.scrollHeight - 1,
      topPage: seen.first,
      intoTop: from - top(seen.first),
    };
    return seen;
  }, [column, count]);

  /** trackCurrentPage: the page whose top is nearest the column's top becomes current. */
  const track = useCallback(
    (seen: Band) => {
      if (!column) return;
      const from = Math.max(1, seen.first - 1);
      const to = Math.min(column.children.length, seen.last + 1);
      const tops: number[] = [];
      for (let n = from; n <= to; n++) tops.push(wrapperOf(column, n)!.offsetTop - column.scrollTop);
      const page = from - 1 + nearestPage(tops);
      if (page !== appStore.getState().currentPage) {
        tracked.current = page;
        appStore.getState().setCurrentPage(page);
      }
    },
    [column],
  );

  const onScroll = () => {
    if (!column) return;
    const from = column.scrollTop;
    const before = lastTop.current;
    lastTop.current = from;
    const seen = readView();
    if (!seen || guard.current.guarding(from)) return;
    // A scroll that is not ours is the reader's (a scrollbar drag sends nothing else): a jump
    // that had arrived no longer holds.
    jump.current = null;
    if (from !== before) setGoingDown(from > before);
    reader.current.moved();
    track(seen);
  };

  // The end of a scroll. One that stopped short of its target was taken over by the reader (a
  // jump whose page moves is sent on by the layout effect below, not here); tracking has the last
  // word, as no scroll event follows.
  useEffect(() => {
    if (!column) return;
    const onScrollEnd = () => {
      if (guard.current.target() !== null) jump.current = null;
      guard.current.end();
      const seen = readView();
      if (seen) track(seen);
      reader.current.ended();
    };
    // The reader moves the column: a jump in progress ends and tracking follows the view at once.
    const takeOver = () => {
      jump.current = null;
      guard.current.end();
      reader.current.moved();
    };
    // Keys scroll the column when it or nothing else has the focus.
    const takeOverByKey = (e: KeyboardEvent) => {
      if (e.target === document.body || (e.target instanceof Node && column.contains(e.target))) takeOver();
    };
    column.addEventListener("scrollend", onScrollEnd);
    column.addEventListener("wheel", takeOver, { passive: true });
    column.addEventListener("pointerdown", takeOver);
    column.addEventListener("touchstart", takeOver, { passive: true });
    window.addEventListener("keydown", takeOverByKey, true);
    return () => {
      column.removeEventListener("scrollend", onScrollEnd);
      column.removeEventListener("wheel", takeOver);
      column.removeEventListener("pointerdown", takeOver);
      column.removeEventListener("touchstart", takeOver);
      window.removeEventListener("keydown", takeOverByKey, true);
    };
  }, [column, readView, track]);

  useEffect(
    () => () => {
      guard.current.dispose();
      reader.current.dispose();
    },
    [],
  );

  // A new document starts at its top.
  useLayoutEffect(() => {
    if (!column || !doc) return;
    jump.current = null;
    tracked.current = null;
    anchor.current = null;
    recent.current = [];
    guard.current.end();
    column.scrollTo({ top: 0, left: 0 });
    lastTop.current = 0;
    setBand({ first: 1, last: 1 });
    setGoingDown(true);
  }, [column, doc]);

  // After every layout: a zoom or fit keeps the centre's point; a jump holds its page; pages
  // measured keep the page at the top (or the column's end) in place, unless the reader's scroll is
  // under way: then only pages below the view have changed, which moves nothing in it.
  const layoutKey = `${scale}|${fitMode}|${fitBox.width}|${fitBox.height}`;
  const lastLayoutKey = useRef(layoutKey);
  useLayoutEffect(() => {
    if (!column || mounted === 0) return;
    const rescaled = lastLayoutKey.current !== layoutKey;
    lastLayoutKey.current = layoutKey;
    if (rescaled) jump.current = null;
    const page = jump.current;
    const a = anchor.current;
    if (page !== null) {
      scrollToPage(page, "auto");
    } else if (a && a.page <= column.children.length && (rescaled || !reader.current.active())) {
      const wrapper = wrapperOf(column, a.page)!;
      const box = wrapper.firstElementChild as HTMLElement;
      column.scrollLeft = box.offsetLeft + a.across * box.offsetWidth - column.clientWidth / 2;
      const centred = wrapper.offsetTop + a.down * wrapper.offsetHeight - column.clientHeight / 2;
      const kept = a.atEnd ? column.scrollHeight : wrapperOf(column, a.topPage)!.offsetTop + a.intoTop;
      scrollToOffset(rescaled ? centred : kept, "auto");
    }
    readView();
  }, [column, boxes, mounted, layoutKey, scrollToPage, scrollToOffset, readView]);

  // scrollToCurrentPage, for every change that did not come from the view itself.
  useEffect(() => {
    if (!column || !doc) return;
    if (tracked.current === currentPage) {
      tracked.current = null;
      return;
    }
    tracked.current = null;
    jump.current = currentPage;
    setGoingDown(true);
    // At once, as pdf.js's own viewer does: a smooth scroll across a long book passes pages that
    // are measured on the way and move its target while it runs.
    scrollToPage(currentPage, "auto");
    // The keys scroll the column from here on, not the button or entry that asked for the jump.
    column.focus({ preventScroll: true });
  }, [column, doc, currentPage, scrollToPage]);

  // The other pages' wrappers, a slice per task once page 1 is drawn.
  useEffect(() => {
    if (!doc || firstDrawn !== doc || mounted >= count) return;
    const timer = setTimeout(() => setGrown({ doc, pages: Math.min(count, mounted + MOUNT_SLICE) }));
    return () => clearTimeout(timer);
  }, [doc, count, firstDrawn, mounted]);

  // Pages near the view are measured once page 1 is drawn.
  useEffect(() => {
    if (!doc || firstDrawn !== doc) return;
    const pages: number[] = [];
    const last = Math.min(count, band.last + NEAR_PAGES);
    for (let n = Math.max(1, band.first - NEAR_PAGES); n <= last; n++) pages.push(n);
    measure(pages);
  }, [doc, count, band, firstDrawn, measure]);

  // Every other page is measured once the wrappers are all there.
  useEffect(() => {
    if (doc && firstDrawn === doc && mounted === count) measureRest();
  }, [doc, count, firstDrawn, mounted, measureRest]);

  const onDrawn = useCallback((page: number, drawnDoc: PdfDocument) => {
    if (page === 1) setFirstDrawn(drawnDoc);
    recent.current = [...recent.current.filter((n) => n !== page), page].slice(-KEPT_PAGES);
  }, []);

  /** The page's rank in drawing, null for a page only kept, undefined for an empty box. */
  const rankOf = (n: number): DrawRank | undefined => {
    if (n >= band.first && n <= band.last) return 0;
    const ahead = goingDown ? n - band.last : band.first - n;
    if (ahead >= 1 && ahead <= NEAR_PAGES) return ahead;
    const away = n < band.first ? band.first - n : n - band.last;
    return away <= KEPT_PAGES && recent.current.includes(n) ? null : undefined;
  };

  return (
    <div className="viewer-column" ref={setColumn} onScroll={onScroll} tabIndex={-1}>
      {doc &&
        boxes.slice(0, mounted).map((box, i) => {
          const n = i + 1;
          const rank = rankOf(n);
          return (
            <div key={n} className="page-wrapper" data-page={n}>
              {rank !== undefined ? (
                <PageView
                  pageNumber={n}
                  doc={doc}
                  width={box.width}
                  height={box.height}
                  pageScale={box.scale}
                  measured={box.measured}
                  rank={rank}
                  onDrawn={onDrawn}
                />
              ) : (
                <EmptyPage pageNumber={n} width={box.width} height={box.height} />
              )}
            </div>
          );
        })}
    </div>
  );
}
