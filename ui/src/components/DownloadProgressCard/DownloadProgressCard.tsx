import type { DownloadProgress } from "../../records/records";
import { downloadCardValues } from "../../settings/downloadCard";
import { Modal } from "../Modal/Modal";

/** Above the settings dialog while its download runs. Close only hides the card. */
export function DownloadProgressCard({ progress, onClose }: { progress: DownloadProgress | null; onClose: () => void }) {
  const { percent, text } = downloadCardValues(progress);
  return (
    <Modal width={360} title="Downloading model..." layer={200} onCancel={onClose}>
      <div className="modal-bar">
        <div className="modal-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="modal-bar-label">{text}</div>
      <div className="modal-actions">
        <button className="btn-secondary" onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}
