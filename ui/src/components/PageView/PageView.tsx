// One page of the column. It measures its height at once (so the column's length is right before
// anything is drawn), draws itself the first time it comes into view, and draws again on every
// change of zoom, fit or document once it has been drawn. A newer draw supersedes an older one:
// each draws into fresh elements that replace the shown ones only when it is still the newest.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import type { PageRender } from "../../pdf/render";
import { renderPageCanvas, renderTextLayer } from "../../pdf/render";
import type { PdfDocument, PdfPage, PdfViewport } from "../../pdf/types";
import type { AppStore, FitMode } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { HIGHLIGHT_FLASH_MS } from "../../viewer/constants";
import { computeFitScale, quadToRect } from "../../viewer/geometry";
import "./PageView.css";

/** The 16-px space above and below each page, which a fitted page leaves free. */
const PAGE_GAP = 16;

const selectPdfDoc = (s: AppStore) => s.pdfDoc;
const selectScale = (s: AppStore) => s.scale;
const selectFitMode = (s: AppStore) => s.fitMode;

interface Props {
  pageNumber: number;
  scrollRoot: HTMLElement | null;
}

interface DrawKey {
  doc: PdfDocument;
  scale: number;
  fitMode: FitMode;
}

export const PageView = memo(function PageView({ pageNumber, scrollRoot }: Props) {
  const pdfDoc = useAppStore(selectPdfDoc);
  const scale = useAppStore(selectScale);
  const fitMode = useAppStore(selectFitMode);
  const highlight = useAppStore((s) => (s.activeHighlight?.page === pageNumber ? s.activeHighlight : null));

  const boxRef = useRef<HTMLDivElement>(null);
  const canvasHostRef = useRef<HTMLDivElement>(null);
  const textHostRef = useRef<HTMLDivElement>(null);
  const [visible, setVisible] = useState(false);
  const [rendered, setRendered] = useState(false);
  const [hasText, setHasText] = useState<boolean | null>(null);
  const [renderViewport, setRenderViewport] = useState<PdfViewport | null>(null);
  const [flashKey, setFlashKey] = useState(0);
  // The width too, so that a page not drawn yet shows as a blank page of its size.
  const [placeholder, setPlaceholder] = useState<{ width: number; height: number } | null>(null);

  const renderedOnce = useRef(false);
  const lastDraw = useRef<DrawKey | null>(null);
  const drawGeneration = useRef(0);
  const drawing = useRef<PageRender<unknown> | null>(null);

  const effectiveScale = useCallback(
    (page: PdfPage): number => {
      const base = page.getViewport({ scale: 1 });
      return computeFitScale({
        pageWidth: base.width,
        pageHeight: base.height,
        fitMode,
        scale,
        availableWidth: boxRef.current?.parentElement?.clientWidth ?? 0,
        availableHeight: Math.max(0, (scrollRoot?.clientHeight ?? 0) - 2 * PAGE_GAP),
      });
    },
    [fitMode, scale, scrollRoot],
  );

  // Observed only once the page has its size: before that every page is 0 high and all of them
  // would count as in view at once.
  const measured = placeholder !== null;
  useEffect(() => {
    const box = boxRef.current;
    if (!box || !scrollRoot || !measured) return;
    const observer = new IntersectionObserver(
      (entries) => setVisible(entries[entries.length - 1].isIntersecting),
      { root: scrollRoot, threshold: 0 },
    );
    observer.observe(box);
    return () => observer.disconnect();
  }, [scrollRoot, measured]);

  // measurePlaceholder
  useEffect(() => {
    if (!pdfDoc) return;
    let stale = false;
    pdfDoc
      .getPage(pageNumber)
      .then((page) => {
        if (stale) return;
        const viewport = page.getViewport({ scale: effectiveScale(page) });
        setPlaceholder({ width: Math.floor(viewport.width), height: Math.floor(viewport.height) });
        if (!renderedOnce.current) setRenderViewport(page.getViewport({ scale: 1 }));
      })
      .catch(() => {});
    return () => {
      stale = true;
    };
  }, [pdfDoc, pageNumber, effectiveScale]);

  // renderPage
  useEffect(() => {
    if (!pdfDoc || (!visible && !renderedOnce.current)) return;
    const last = lastDraw.current;
    if (last && last.doc === pdfDoc && last.scale === scale && last.fitMode === fitMode) return;
    lastDraw.current = { doc: pdfDoc, scale, fitMode };
    const generation = ++drawGeneration.current;
    drawing.current?.cancel();
    const current = () => generation === drawGeneration.current;
    (async () => {
      const page = await pdfDoc.getPage(pageNumber);
      if (!current()) return;
      const pageScale = effectiveScale(page);
      const canvas = document.createElement("canvas");
      const layer = document.createElement("div");
      layer.className = "textLayer";
      const canvasDraw = renderPageCanvas(page, canvas, pageScale);
      drawing.current = canvasDraw;
      const viewport = await canvasDraw.promise;
      if (!current()) return;
      const textDraw = renderTextLayer(page, layer, pageScale);
      drawing.current = textDraw;
      const text = await textDraw.promise;
      if (!current()) return;
      canvasHostRef.current?.replaceChildren(canvas);
      textHostRef.current?.replaceChildren(layer);
      renderedOnce.current = true;
      setHasText(text);
      setRenderViewport(viewport);
      setRendered(true);
    })().catch((e) => {
      // A superseded draw fails by its cancellation; a real failure leaves the page as it was.
      if (current()) console.error(`Failed to render page ${pageNumber}:`, e);
    });
  }, [pdfDoc, pageNumber, scale, fitMode, visible, effectiveScale]);

  useEffect(
    () => () => {
      drawGeneration.current++;
      drawing.current?.cancel();
      lastDraw.current = null;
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

  const onMouseUp = () => appStore.getState().setSelection(window.getSelection()?.toString() ?? "");

  return (
    <div ref={boxRef} className="page-view" style={{ minHeight: placeholder?.height, minWidth: rendered ? undefined : placeholder?.width }}>
      <div ref={canvasHostRef} className="page-canvas" />
      <div ref={textHostRef} className="page-text" onMouseUp={onMouseUp} />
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
      {rendered && hasText === false && <div className="page-badge">No text layer — AI unavailable here</div>}
      <div className="page-number">{pageNumber}</div>
    </div>
  );
});
