// One page of the column, laid out by the viewer at the size it gives. The page draws itself when
// it comes into view, draws again on a change of scale or document while it is near the view, and
// gives its canvas and text layer back once it is far from it (it draws again when it comes back).
// A newer draw supersedes an older one: each draws into fresh elements that replace the shown ones
// only when it is still the newest.
import { memo, useEffect, useRef, useState } from "react";
import type { PageRender } from "../../pdf/render";
import { renderPageCanvas, renderTextLayer } from "../../pdf/render";
import type { PdfDocument, PdfViewport } from "../../pdf/types";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { HIGHLIGHT_FLASH_MS } from "../../viewer/constants";
import { quadToRect } from "../../viewer/geometry";
import "./PageView.css";

/** Where a page stands to the view: in it, near it (kept drawn), or far (nothing drawn). */
export type Presence = "visible" | "near" | "far";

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
  /** False until page 1 of the document has been drawn, so that it is drawn first. */
  mayDraw: boolean;
  /** A draw of this page for `doc` has ended, drawn or failed. */
  onDrawn(pageNumber: number, doc: PdfDocument): void;
}

interface Drawing {
  doc: PdfDocument;
  scale: number;
}

/** Gives a canvas's pixels back at once rather than when it is collected. */
const releaseCanvas = (host: HTMLElement | null) => {
  for (const canvas of host?.querySelectorAll("canvas") ?? []) canvas.width = canvas.height = 0;
  host?.replaceChildren();
};

export const PageView = memo(function PageView(props: Props) {
  const { pageNumber, doc, width, height, pageScale, measured, presence, mayDraw, onDrawn } = props;
  const highlight = useAppStore((s: AppStore) => (s.activeHighlight?.page === pageNumber ? s.activeHighlight : null));

  const canvasHostRef = useRef<HTMLDivElement>(null);
  const textHostRef = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState(false);
  const [hasText, setHasText] = useState<boolean | null>(null);
  const [renderViewport, setRenderViewport] = useState<PdfViewport | null>(null);
  const [flashKey, setFlashKey] = useState(0);

  // What is shown or being drawn, the newest draw's number, and its render in progress.
  const shown = useRef<Drawing | null>(null);
  const generation = useRef(0);
  const drawing = useRef<PageRender<unknown> | null>(null);

  // renderPage, and the release of a page far from view
  useEffect(() => {
    if (presence === "far") {
      if (shown.current === null) return;
      generation.current++;
      drawing.current?.cancel();
      shown.current = null;
      releaseCanvas(canvasHostRef.current);
      textHostRef.current?.replaceChildren();
      setDrawn(false);
      setRenderViewport(null);
      return;
    }
    if (!measured || !mayDraw) return;
    if (presence === "near" && shown.current === null) return;
    if (shown.current?.doc === doc && shown.current.scale === pageScale) return;
    shown.current = { doc, scale: pageScale };
    const mine = ++generation.current;
    drawing.current?.cancel();
    const current = () => mine === generation.current;
    (async () => {
      const page = await doc.getPage(pageNumber);
      if (!current()) return;
      const canvas = document.createElement("canvas");
      const layer = document.createElement("div");
      layer.className = "textLayer";
      const canvasDraw = renderPageCanvas(page, canvas, pageScale);
      drawing.current = canvasDraw;
      const viewport = await canvasDraw.promise;
      if (!current()) return;
      // The canvas shows at once; the text layer follows it.
      releaseCanvas(canvasHostRef.current);
      canvasHostRef.current?.replaceChildren(canvas);
      setRenderViewport(viewport);
      setDrawn(true);
      onDrawn(pageNumber, doc);
      const textDraw = renderTextLayer(page, layer, pageScale);
      drawing.current = textDraw;
      const text = await textDraw.promise;
      if (!current()) return;
      textHostRef.current?.replaceChildren(layer);
      setHasText(text);
    })().catch((e) => {
      // A superseded draw fails by its cancellation; a real failure leaves the page as it was.
      if (!current()) return;
      console.error(`Failed to render page ${pageNumber}:`, e);
      onDrawn(pageNumber, doc);
    });
  }, [doc, pageNumber, pageScale, measured, presence, mayDraw, onDrawn]);

  useEffect(
    () => () => {
      generation.current++;
      drawing.current?.cancel();
      releaseCanvas(canvasHostRef.current);
    },
    [],
  );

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
