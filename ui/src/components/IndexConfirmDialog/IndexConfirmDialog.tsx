import { appStore } from "../../store/store";
import { Modal } from "../Modal/Modal";

const cancel = () => {
  appStore.getState().setActiveModal("none");
  appStore.getState().setPendingQuestion(null);
};

export function IndexConfirmDialog() {
  return (
    <Modal width={400} title="Index for AI" onCancel={cancel}>
      <p className="modal-text">
        Quorel will index this PDF once so it can answer with citations. Indexing runs
        <strong> locally on your device — free and private</strong> (default). This happens only the first time —
        after that you can ask freely.
      </p>
      <div className="modal-actions">
        <button className="btn-secondary" onClick={cancel}>
          Cancel
        </button>
        <button className="btn-primary" onClick={() => appStore.getState().setActiveModal("indexing")}>
          Index now
        </button>
      </div>
    </Modal>
  );
}
