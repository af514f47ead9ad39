import type { ReactNode } from "react";
import { Modal } from "../Modal/Modal";

interface ProgressDialogProps {
  title: string;
  /** How much of the bar is filled, 0 to 100. */
  percent: number;
  /** The line under the bar. */
  label: ReactNode;
  /** The one button's text; it and Esc call onClose. */
  action: string;
  onClose: () => void;
  layer?: number;
}

/** A running task's dialog: its progress bar, a line under it and one button. */
export function ProgressDialog({ title, percent, label, action, onClose, layer }: ProgressDialogProps) {
  return (
    <Modal width={360} title={title} layer={layer} onCancel={onClose}>
      <div className="modal-bar">
        <div className="modal-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="modal-bar-label">{label}</div>
      <div className="modal-actions">
        <button className="btn-secondary" onClick={onClose}>
          {action}
        </button>
      </div>
    </Modal>
  );
}
