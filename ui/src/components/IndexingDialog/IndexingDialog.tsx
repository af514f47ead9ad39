import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { Modal } from "../Modal/Modal";

const selectProgress = (s: AppStore) => s.indexProgress;
const cancel = () => appStore.getState().setActiveModal("none");

export function IndexingDialog() {
  const progress = useAppStore(selectProgress);
  const done = progress?.done ?? 0;
  const total = progress?.total ?? 1;
  // 0 / 0 (a document without text reports no pages) is no width at all.
  const percent = Math.min(100, Math.round((done / total) * 100)) || 0;
  return (
    <Modal width={360} title="Indexing..." onCancel={cancel}>
      <div className="modal-bar">
        <div className="modal-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="modal-bar-label">
        {done} / {total} pages
      </div>
      <div className="modal-actions">
        <button className="btn-secondary" onClick={cancel}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}
