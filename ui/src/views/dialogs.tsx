// The page's shared dialogs. A dialog never closes itself: its owner decides in the callbacks.
import type { ReactNode } from "react";

export function Modal(props: { open: boolean; onClose: () => void; children?: ReactNode }) {
  if (!props.open) return null;
  return (
    <div className="modal-overlay" onClick={props.onClose}>
      <div className="modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        {props.children}
      </div>
    </div>
  );
}

export function ConfirmDialog(props: {
  open: boolean;
  title: ReactNode;
  body: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const danger = props.danger ?? false;
  return (
    <Modal open={props.open} onClose={props.onCancel}>
      <h3 style={{ marginTop: 0 }}>{props.title}</h3>
      <div className="muted" style={{ marginBottom: 18 }}>{props.body}</div>
      <div className="row" style={{ justifyContent: "flex-end" }}>
        <button onClick={props.onCancel}>{props.cancelLabel ?? "Cancel"}</button>
        {danger ? (
          <button style={{ borderColor: "var(--danger)", color: "var(--danger)" }} onClick={props.onConfirm}>
            {props.confirmLabel ?? "Confirm"}
          </button>
        ) : (
          <button className="primary" onClick={props.onConfirm}>{props.confirmLabel ?? "Confirm"}</button>
        )}
      </div>
    </Modal>
  );
}

export function AlertDialog(props: { open: boolean; title: ReactNode; body: ReactNode; onClose: () => void }) {
  return (
    <Modal open={props.open} onClose={props.onClose}>
      <h3 style={{ marginTop: 0 }}>{props.title}</h3>
      <div className="muted" style={{ marginBottom: 18 }}>{props.body}</div>
      <div className="row" style={{ justifyContent: "flex-end" }}>
        <button className="primary" onClick={props.onClose}>OK</button>
      </div>
    </Modal>
  );
}
