import type { ReactNode } from "react";
import "./Modal.css";

interface ModalProps {
  width: number;
  title: string;
  children: ReactNode;
  /** Stacking level of the overlay, for a card shown over another modal (100 otherwise). */
  layer?: number;
  /** Space below the title in px (12 otherwise). */
  titleGap?: number;
}

/** The look every modal shares: a dimmed overlay with a centred card of the given width. */
export function Modal({ width, title, children, layer, titleGap }: ModalProps) {
  return (
    <div className="modal-overlay" style={layer === undefined ? undefined : { zIndex: layer }}>
      <div className="modal-card" role="dialog" aria-modal="true" aria-label={title} style={{ width }}>
        <h2 className="modal-title" style={titleGap === undefined ? undefined : { marginBottom: titleGap }}>
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
