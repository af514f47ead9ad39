// One page of the column in or near the view, laid out by the viewer at the size it gives (a page
// far from the view is an empty box of the viewer's). The page draws itself when it comes into
// view, draws again on a change of scale or document while it is near the view, and gives its
// canvas, its text layer and the library's data of the page back when it is unmounted, once far
// from the view (it draws again when it comes back). A newer draw supersedes an older one: each
// draws into fresh elements that replace the shown ones only when it is still the newest.
import { memo, useEffect, useRef, useState } from "react";
import type { PageRender } from "../../pdf/render";
import { renderPageCanvas, renderTextLayer } from "../../pdf/render";
import type { PdfDocument, PdfPage, PdfViewport } from "../../pdf/types";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { HIGHLIGHT_FLASH_MS } from "../../viewer/constants";
import { createDrawQueue } from "../../viewer/drawQueue";
import { quadToRect } from "../../viewer/geometry";
import "./PageView.css";

/** Where a page stands to the view: in it, or near it (kept drawn, not drawn anew). */
export type Presence = "visible" | "near";

interface Props {
  pageNumber: number;
  doc: PdfDocument;
  /** The page's box in CSS pixels and the scale it is drawn at. */
  width: number;
  height: number;
  pageScale: number;
  /** Whether the size is the page's own; a page is drawn only then. */
  measured: boolean;
  presence: Presence;
  /** A draw of this page for `doc` has ended, drawn or failed. */
  onDrawn(pageNumber: number, doc: PdfDocument): void;
}

interface Drawing {
  doc: PdfDocument;
  scale: number;
}

/** The drawing of every page view, one piece at a time. */
const pageDraws = createDrawQueue();
/** Pages in view are drawn before those near it, and each page's canvas before its text layer
 *  (which takes urgency + 1). */
const urgency = (presence: Presence) => (presence === "visible" ? 0 : 2);

/** Gives a canvas's pixels back at once rather than when it is collected. */
const releaseCanvas = (host: HTMLElement | null) => {
  for (const canvas of host?.querySelectorAll("canvas") ?? []) canvas.width = canvas.height = 0;
  host?.replaceChildren();
};

export const PageView = memo(function PageView(props: Props) {
  const { pageNumber, doc, width, height, pageScale, measured, presence, onDrawn } = props;
  const highlight = useAppStore((s: AppStore) => (s.activeHighlight?.page === pageNumber ? s.activeHighlight : null));

  const canvasHostRef = useRef<HTMLDivElement>(null);
  const textHostRef = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState(false);
  const [hasText, setHasText] = useState<boolean | null>(null);
  const [renderViewport, setRenderViewport] = useState<PdfViewport | null>(null);
  const [flashKey, setFlashKey] = useState(0);

  // What is shown or being drawn, the newest draw's number, its render in progress, the withdrawal
  // of its queued piece, the page it draws (cleaned up on unmount), and the presence the queue reads.
  const shown = useRef<Drawing | null>(null);
  const generation = useRef(0);
  const drawing = useRef<PageRender<unknown> | null>(null);
  const withdraw = useRef<(() => void) | null>(null);
  const pageProxy = useRef<PdfPage | null>(null);
  const presenceRef = useRef(presence);
  presenceRef.current = presence;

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
    if (presence === "near" && shown.current === null) return;
    if (shown.current?.doc === doc && shown.current.scale === pageScale) return;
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
      setRenderViewport(viewport);
      setDrawn(true);
      onDrawn(pageNumber, doc);
      withdraw.current = pageDraws.add(() => urgency(presenceRef.current) + 1, () => drawText(page)().catch(failed));
    };
    withdraw.current = pageDraws.add(() => urgency(presenceRef.current), () => drawCanvas().catch(failed));
  }, [doc, pageNumber, pageScale, measured, presence, onDrawn]);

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

  // flashHighlight
  useEffect(() => {
    if (!highlight) return;
    setFlashKey((k) => k + 1);
    const timer = setTimeout(() => appStore.getState().clearHighlight(), HIGHLIGHT_FLASH_MS);
    return () => clearTimeout(timer);
  }, [highlight]);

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
