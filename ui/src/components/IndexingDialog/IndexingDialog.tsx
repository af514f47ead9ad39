import { closeIndexing, needsModelDownload } from "../../indexing/runIndexing";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { Modal } from "../Modal/Modal";
import { ProgressDialog } from "../ProgressDialog/ProgressDialog";

const selectProgress = (s: AppStore) => s.indexProgress;
const selectError = (s: AppStore) => s.indexError;

const close = () => closeIndexing(appStore);
const openSettings = () => {
  closeIndexing(appStore);
  appStore.getState().setActiveModal("setup");
};

function IndexingFailed({ error }: { error: string }) {
  return (
    <Modal width={360} title="Indexing failed" onCancel={close}>
      <p className="modal-text" role="alert">
        {error}
      </p>
      <div className="modal-actions">
        <button className="btn-secondary" onClick={close}>
          Close
        </button>
        {needsModelDownload(error) && (
          <button className="btn-primary" onClick={openSettings}>
            Open Settings
          </button>
        )}
      </div>
    </Modal>
  );
}

export function IndexingDialog() {
  const progress = useAppStore(selectProgress);
  const error = useAppStore(selectError);
  if (error !== null) return <IndexingFailed error={error} />;
  const done = progress?.done ?? 0;
  const total = progress?.total ?? 1;
  // 0 / 0 (a document without text reports no pages) is no width at all.
  const percent = Math.min(100, Math.round((done / total) * 100)) || 0;
  return (
    <ProgressDialog
      title="Indexing..."
      percent={percent}
      label={`${done} / ${total} pages`}
      action="Cancel"
      onClose={close}
    />
  );
}
