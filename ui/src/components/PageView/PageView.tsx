// One page of the column in or near the view, laid out by the viewer at the size it gives (a page
// far from the view is an empty box of the viewer's). The page draws itself when it comes into
// view or ahead of it, draws again on a change of scale or document while the viewer keeps it, and
// gives its canvas, its text layer and the library's data of the page back when it is unmounted
// (it draws again when it comes back). A piece still waiting in the queue when the page falls
// behind the view stays queued, last of all, as a kept page's. A newer draw supersedes an older
// one: each draws into fresh elements that replace the shown ones only when it is still the newest.
// A canvas at the pixel cap that stays at the cap is not drawn again but shown at the new size; a
// page out of view whose canvas would be large is not drawn until it comes into view.
import { memo, useEffect, useRef, useState } from "react";
import type { PageRender } from "../../pdf/render";
import { atCanvasCap, canvasPixels, renderPageCanvas, renderTextLayer, stretchCanvas } from "../../pdf/render";
import type { PdfDocument, PdfPage, PdfViewport } from "../../pdf/types";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { AHEAD_PIXELS, HIGHLIGHT_FLASH_MS, NEAR_PAGES } from "../../viewer/constants";
import { createDrawQueue } from "../../viewer/drawQueue";
import { quadToRect } from "../../viewer/geometry";
import "./PageView.css";

/** Where a page stands in the order of drawing: 0 in view, 1 and on ahead of the view in the
 *  scroll's direction, null when it is only kept (its drawing stays; it is drawn anew, last of all,
 *  only after a change of scale or document). */
export type DrawRank = number | null;

interface Props {
  pageNumber: number;
  doc: PdfDocument;
  /** The page's box in CSS pixels and the scale it is drawn at. */
  width: number;
  height: number;
  pageScale: number;
  /** Whether the size is the page's own; a page is drawn only then. */
  measured: boolean;
  rank: DrawRank;
  /** A draw of this page for `doc` has ended, drawn or failed. */
  onDrawn(pageNumber: number, doc: PdfDocument): void;
}

interface Drawing {
  doc: PdfDocument;
  scale: number;
}

/** The drawing of every page view, one piece at a time. */
const pageDraws = createDrawQueue();
/** Canvases in rank order, then text layers in rank order, then the kept pages' new drawing after
 *  a change of scale: while the column moves, the pages it reaches need their ink first. */
const canvasUrgency = (rank: DrawRank) => rank ?? 2 * (NEAR_PAGES + 1);
const textUrgency = (rank: DrawRank) => (rank === null ? 2 * (NEAR_PAGES + 1) + 1 : NEAR_PAGES + 1 + rank);

/** Gives a canvas's pixels back at once rather than when it is collected. */
const releaseCanvas = (host: HTMLElement | null) => {
  for (const canvas of host?.querySelectorAll("canvas") ?? []) canvas.width = canvas.height = 0;
  host?.replaceChildren();
};

export const PageView = memo(function PageView(props: Props) {
  const { pageNumber, doc, width, height, pageScale, measured, rank, onDrawn } = props;
  const highlight = useAppStore((s: AppStore) => (s.activeHighlight?.page === pageNumber ? s.activeHighlight : null));

  const canvasHostRef = useRef<HTMLDivElement>(null);
  const textHostRef = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState(false);
  const [hasText, setHasText] = useState<boolean | null>(null);
  const [renderViewport, setRenderViewport] = useState<PdfViewport | null>(null);
  const [flashKey, setFlashKey] = useState(0);

  // What is shown or being drawn, what the canvas shown was drawn for, the newest draw's number,
  // its render in progress, the withdrawal of its piece while queued, the page it draws (cleaned
  // up on unmount), and the rank the queue reads.
  const shown = useRef<Drawing | null>(null);
  const onCanvas = useRef<Drawing | null>(null);
  const generation = useRef(0);
  const drawing = useRef<PageRender<unknown> | null>(null);
  const withdraw = useRef<(() => void) | null>(null);
  const pageProxy = useRef<PdfPage | null>(null);
  const rankRef = useRef(rank);
  rankRef.current = rank;

  /** Supersedes the draw under way or queued. */
  const stop = () => {
    generation.current++;
    withdraw.current?.();
    withdraw.current = null;
    drawing.current?.cancel();
    drawing.current = null;
  };

  // renderPage
  useEffect(() => {
    if (!measured) return;
    if (rank === null && shown.current === null) return;
    if (shown.current?.doc === doc && shown.current.scale === pageScale) return;
    const page = pageProxy.current;
    const canvas = canvasHostRef.current?.querySelector("canvas");
    // At the cap before and after, a draw would give the same pixels: the canvas is only shown at
    // the new size, and the text layer follows.
    const stretch =
      page !== null &&
      canvas &&
      onCanvas.current?.doc === doc &&
      atCanvasCap(page, onCanvas.current.scale) &&
      atCanvasCap(page, pageScale);
    if (!stretch && rank !== 0 && canvasPixels(width, height) > AHEAD_PIXELS) {
      // Too large to draw out of view: what the canvas shows stays until the page comes into view.
      stop();
      shown.current = null;
      return;
    }
    shown.current = { doc, scale: pageScale };
    stop();
    const mine = generation.current;
    const current = () => mine === generation.current;
    const failed = (e: unknown) => {
      // A superseded draw fails by its cancellation; a real failure leaves the page as it was.
      if (!current()) return;
      console.error(`Failed to render page ${pageNumber}:`, e);
      onDrawn(pageNumber, doc);
    };
    // The canvas shows as soon as it is drawn; the text layer follows it, after the canvases of
    // the other pages in view.
    const drawText = (page: PdfPage) => async () => {
      withdraw.current = null;
      if (!current()) return;
      const layer = document.createElement("div");
      layer.className = "textLayer";
      const textDraw = renderTextLayer(page, layer, pageScale);
      drawing.current = textDraw;
      const text = await textDraw.promise;
      if (!current()) return;
      textHostRef.current?.replaceChildren(layer);
      setHasText(text);
    };
    const drawCanvas = async () => {
      withdraw.current = null;
      if (!current()) return;
      const page = await doc.getPage(pageNumber);
      if (!current()) return;
      pageProxy.current = page;
      const canvas = document.createElement("canvas");
      const canvasDraw = renderPageCanvas(page, canvas, pageScale);
      drawing.current = canvasDraw;
      const viewport = await canvasDraw.promise;
      if (!current()) return;
      releaseCanvas(canvasHostRef.current);
      canvasHostRef.current?.replaceChildren(canvas);
      onCanvas.current = { doc, scale: pageScale };
      setRenderViewport(viewport);
      setDrawn(true);
      onDrawn(pageNumber, doc);
      withdraw.current = pageDraws.add(() => textUrgency(rankRef.current), () => drawText(page)().catch(failed));
    };
    if (stretch) {
      setRenderViewport(stretchCanvas(page, canvas, pageScale));
      onCanvas.current = { doc, scale: pageScale };
      withdraw.current = pageDraws.add(() => textUrgency(rankRef.current), () => drawText(page)().catch(failed));
      return;
    }
    withdraw.current = pageDraws.add(() => canvasUrgency(rankRef.current), () => drawCanvas().catch(failed));
  }, [doc, pageNumber, pageScale, width, height, measured, rank, onDrawn]);

  // The release of a page far from view
  useEffect(() => {
    const canvasHost = canvasHostRef.current;
    return () => {
      stop();
      releaseCanvas(canvasHost);
      // What the library keeps of the page (its operator list, images, fonts' glyphs) goes too.
      pageProxy.current?.cleanup();
    };
  }, []);

  // flashHighlight: its time runs from when it can be seen, on the page drawn, however long the
  // page takes to draw.
  const drawnOnce = renderViewport !== null;
  useEffect(() => {
    if (!highlight || !drawnOnce) return;
    setFlashKey((k) => k + 1);
    const timer = setTimeout(() => appStore.getState().clearHighlight(), HIGHLIGHT_FLASH_MS);
    return () => clearTimeout(timer);
  }, [highlight, drawnOnce]);

  return (
    <div className="page-view" style={{ width, height }}>
      <div ref={canvasHostRef} className="page-canvas" />
      <div ref={textHostRef} className="page-text" />
      {highlight &&
        renderViewport &&
        highlight.quads.map((quad, i) => {
          const r = quadToRect(quad, renderViewport);
          return (
            <div
              key={`${flashKey}:${i}`}
              className="page-highlight"
              style={{ left: r.left, top: r.top, width: r.width, height: r.height }}
            />
          );
        })}
      {drawn && hasText === false && <div className="page-badge">No text layer — AI unavailable here</div>}
      <div className="page-number">{pageNumber}</div>
    </div>
  );
});
