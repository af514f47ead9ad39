import { useShallow } from "zustand/react/shallow";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { openPdf } from "../../viewer/openPdf";
import { zoomIn, zoomLabel, zoomOut } from "../../viewer/zoom";
import { Emblem } from "../Emblem/Emblem";
import "./Toolbar.css";

const selectToolbar = (s: AppStore) => ({
  hasDoc: s.pdfDoc !== null,
  currentPage: s.currentPage,
  totalPages: s.totalPages,
  scale: s.scale,
  fitMode: s.fitMode,
});

const actions = () => appStore.getState();

export function Toolbar() {
  const { hasDoc, currentPage, totalPages, scale, fitMode } = useAppStore(useShallow(selectToolbar));
  const toggleFit = (mode: "width" | "page") => actions().setFitMode(fitMode === mode ? null : mode);
  const fitClass = (mode: "width" | "page") => `toolbar-btn${fitMode === mode ? " btn-accent-active" : ""}`;
  return (
    <div className="toolbar">
      <div className="toolbar-brand">
        <Emblem size={24} />
        <span>Quorel PDF</span>
      </div>
      <button className="toolbar-btn" title="Toggle outline" onClick={() => actions().toggleOutline()}>
        ☰
      </button>
      <button className="btn-accent toolbar-open" onClick={() => void openPdf(appStore)}>
        Open PDF
      </button>
      {hasDoc && (
        <>
          <button className="toolbar-btn" disabled={currentPage <= 1} onClick={() => actions().prevPage()}>
            ‹
          </button>
          <span className="toolbar-page">
            {currentPage} / {totalPages}
          </span>
          <button className="toolbar-btn" disabled={currentPage >= totalPages} onClick={() => actions().nextPage()}>
            ›
          </button>
          <button className="toolbar-btn toolbar-spacer" title="Zoom in" onClick={() => actions().setScale(zoomIn(scale))}>
            +
          </button>
          <span className="toolbar-zoom">{zoomLabel(scale, fitMode)}</span>
          <button className="toolbar-btn" title="Zoom out" onClick={() => actions().setScale(zoomOut(scale))}>
            −
          </button>
          <button className={fitClass("width")} title="Fit width" onClick={() => toggleFit("width")}>
            ⇤
          </button>
          <button className={fitClass("page")} title="Fit page" onClick={() => toggleFit("page")}>
            ☐
          </button>
        </>
      )}
    </div>
  );
}
