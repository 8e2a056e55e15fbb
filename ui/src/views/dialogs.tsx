// The page's shared dialogs (Modal, ConfirmDialog, AlertDialog, QrModal) and the expiry text of an
// invite. A dialog never closes itself: its owner decides in the callbacks. QrModal alone holds
// state, the image generated for its link.
import { useEffect, useState, type ReactNode } from "react";
import QRCode from "qrcode";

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
      <div className="muted modal-body" style={{ marginBottom: 18 }}>{props.body}</div>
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
      <div className="muted modal-body" style={{ marginBottom: 18 }}>{props.body}</div>
      <div className="row" style={{ justifyContent: "flex-end" }}>
        <button className="primary" onClick={props.onClose}>OK</button>
      </div>
    </Modal>
  );
}

// How every QR image of the page is drawn: 300 px, one module of quiet zone, level M, near-black
// on white so that phone cameras read it in either theme.
export const QR_OPTIONS = {
  width: 300,
  margin: 1,
  errorCorrectionLevel: "M",
  color: { dark: "#0b0e14ff", light: "#ffffffff" },
} as const;

// The PNG data URL of a link's QR image; fails when the text does not fit a QR code.
export function qrImage(link: string): Promise<string> {
  return QRCode.toDataURL(link, { ...QR_OPTIONS, type: "image/png" });
}

export const QR_TITLE = "Invite QR code";
export const QR_DESCRIPTION =
  "Have your friend scan this to grab the invite, or just send them the link. Single-use — it works once.";

// Open while `link` is not empty. A failed generation leaves "Generating…" on screen.
export function QrModal(props: { link: string; onClose: () => void; title?: string; description?: string }) {
  const { link } = props;
  const [image, setImage] = useState("");

  useEffect(() => {
    setImage("");
    if (link === "") return;
    let current = true;
    qrImage(link).then(
      (url) => {
        if (current) setImage(url);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [link]);

  return (
    <Modal open={link !== ""} onClose={props.onClose}>
      <h3 style={{ marginTop: 0 }}>{props.title ?? QR_TITLE}</h3>
      <p className="muted">{props.description ?? QR_DESCRIPTION}</p>
      {image !== "" ? (
        <img className="qr-image" src={image} alt="invite QR code" />
      ) : (
        <div className="qr-pending muted">Generating…</div>
      )}
      <div className="row" style={{ justifyContent: "flex-end" }}>
        <button className="primary" onClick={props.onClose}>Done</button>
      </div>
    </Modal>
  );
}

// Release notes as written: a changelog keeps its lines.
export function ReleaseNotes(props: { notes: string }) {
  if (props.notes === "") return <>A new version of Zelkora is ready to install.</>;
  return <div style={{ whiteSpace: "pre-line" }}>{props.notes}</div>;
}

// What the update prompt shows when the install step failed (the download, the signature check
// or starting the installer): the running version stays, and the user can try again later.
export const INSTALL_FAILED_TITLE = "Couldn't install the update";
export const INSTALL_FAILED_BODY =
  "The update could not be downloaded or installed. Zelkora keeps running this version; try again later.";

const DAY_MS = 86_400_000;

// The expiry text of an invite: whole days left, rounded up, or "expired" at and after expiry.
export function daysLeft(expiresAt: number, now: number = Date.now()): string {
  const days = Math.ceil((expiresAt - now) / DAY_MS);
  return days <= 0 ? "expired" : `${days}d left`;
}
