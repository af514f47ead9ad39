import { useEffect } from "react";
import { Panel, PanelGroup, PanelResizeHandle } from "react-resizable-panels";
import { useShallow } from "zustand/react/shallow";
import { runIndexing } from "../../indexing/runIndexing";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { ChatPanel } from "../ChatPanel/ChatPanel";
import { IndexConfirmDialog } from "../IndexConfirmDialog/IndexConfirmDialog";
import { IndexingDialog } from "../IndexingDialog/IndexingDialog";
import { OutlineSidebar } from "../OutlineSidebar/OutlineSidebar";
import { PdfViewer } from "../PdfViewer/PdfViewer";
import { SettingsDialog } from "../SettingsDialog/SettingsDialog";
import { Toolbar } from "../Toolbar/Toolbar";
import "./App.css";

const selectRun = (s: AppStore) => ({ activeModal: s.activeModal, pdfDoc: s.pdfDoc, fileHash: s.fileHash });

export function App() {
  const { activeModal, pdfDoc, fileHash } = useAppStore(useShallow(selectRun));

  // The indexing run lives while the indexing dialog is up for this document.
  useEffect(() => {
    if (activeModal !== "indexing" || !pdfDoc || !fileHash) return;
    const token = { cancelled: false };
    runIndexing(appStore, pdfDoc, fileHash, token).catch((e) => console.error("Indexing stopped:", e));
    return () => {
      token.cancelled = true;
    };
  }, [activeModal, pdfDoc, fileHash]);

  return (
    <div className="app">
      <Toolbar />
      <div className="app-content">
        <OutlineSidebar />
        <PanelGroup direction="horizontal" className="app-split">
          <Panel defaultSize={70} minSize={30}>
            <PdfViewer />
          </Panel>
          <PanelResizeHandle className="app-resize-handle resize-handle" />
          <Panel defaultSize={30} minSize={20}>
            <ChatPanel />
          </Panel>
        </PanelGroup>
      </div>
      {activeModal === "setup" && <SettingsDialog />}
      {activeModal === "indexConfirm" && <IndexConfirmDialog />}
      {activeModal === "indexing" && <IndexingDialog />}
    </div>
  );
}
