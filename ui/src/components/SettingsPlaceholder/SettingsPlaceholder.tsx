import { appStore } from "../../store/store";
import { Modal } from "../Modal/Modal";

/** Stands where the settings dialog will be: a card that closes. */
export function SettingsPlaceholder() {
  return (
    <Modal width={480} title="Settings">
      <div className="modal-actions">
        <button className="btn-secondary" onClick={() => appStore.getState().setActiveModal("none")}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}
