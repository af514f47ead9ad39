import type { ReactNode } from "react";
import "./Modal.css";

/** The look every modal shares: a dimmed overlay with a centred card of the given width. */
export function Modal({ width, title, children }: { width: number; title: string; children: ReactNode }) {
  return (
    <div className="modal-overlay">
      <div className="modal-card" role="dialog" aria-modal="true" aria-label={title} style={{ width }}>
        <h2 className="modal-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
