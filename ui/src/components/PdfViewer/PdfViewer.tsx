// The scrolling column of pages. It scrolls to the current page whenever that changes, and
// while the reader scrolls it makes the page nearest to the top current; a programmatic scroll
// switches that tracking off until it has ended, so that its own scroll events do not move the page.
import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { SCROLL_GUARD_MS } from "../../viewer/constants";
import { nearestPage } from "../../viewer/geometry";
import { createScrollGuard } from "../../viewer/scrollGuard";
import { PageView } from "../PageView/PageView";
import "./PdfViewer.css";

const selectViewer = (s: AppStore) => ({ pdfDoc: s.pdfDoc, totalPages: s.totalPages, currentPage: s.currentPage });

const wrappers = (column: HTMLElement) => column.querySelectorAll<HTMLElement>(":scope > [data-page]");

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
  const { pdfDoc, totalPages, currentPage } = useAppStore(useShallow(selectViewer));
  const [column, setColumn] = useState<HTMLDivElement | null>(null);
  const guard = useRef(createScrollGuard(SCROLL_GUARD_MS));

  // scrollToCurrentPage
  useEffect(() => {
    if (!column || !pdfDoc) return;
    const wrapper = wrappers(column)[currentPage - 1];
    if (!wrapper) return;
    guard.current.start();
    const top = column.scrollTop + (wrapper.getBoundingClientRect().top - column.getBoundingClientRect().top) - column.clientTop;
    column.scrollTo({ top, behavior: "smooth" });
  }, [column, pdfDoc, currentPage]);

  useEffect(() => () => guard.current.dispose(), []);

  // trackCurrentPage
  const onScroll = () => {
    if (!column || guard.current.guarding()) return;
    const page = nearestPage(Array.from(wrappers(column), (w) => w.getBoundingClientRect().top));
    if (page !== appStore.getState().currentPage) appStore.getState().setCurrentPage(page);
  };

  if (!pdfDoc) return <EmptyViewer />;
  return (
    <div className="viewer-column" ref={setColumn} onScroll={onScroll}>
      {Array.from({ length: totalPages }, (_, i) => (
        <div key={i + 1} className="page-wrapper" data-page={i + 1}>
          <PageView pageNumber={i + 1} scrollRoot={column} />
        </div>
      ))}
    </div>
  );
}
