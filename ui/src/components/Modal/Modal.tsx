import { useEffect, useRef, type ReactNode } from "react";
import { holdFocus } from "./focusHold";
import "./Modal.css";

interface ModalProps {
  width: number;
  title: string;
  children: ReactNode;
  /** What Esc does: the dialog's own Cancel or Close. */
  onCancel: () => void;
  /** Stacking level of the overlay, for a card shown over another modal (100 otherwise). */
  layer?: number;
  /** Space below the title in px (12 otherwise). */
  titleGap?: number;
}

/** The look every modal shares: a dimmed overlay with a centred card of the given width. While it
 *  is the topmost modal, the rest of the page is inert, Tab and Shift+Tab cycle through its
 *  controls and Esc cancels it. */
export function Modal({ width, title, children, onCancel, layer, titleGap }: ModalProps) {
  const overlayRef = useRef<HTMLDivElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => holdFocus(overlayRef.current!, cardRef.current!, () => cancel.current()), []);

  return (
    <div ref={overlayRef} className="modal-overlay" style={layer === undefined ? undefined : { zIndex: layer }}>
      <div
        ref={cardRef}
        className="modal-card"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        style={{ width }}
      >
        <h2 className="modal-title" style={titleGap === undefined ? undefined : { marginBottom: titleGap }}>
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
