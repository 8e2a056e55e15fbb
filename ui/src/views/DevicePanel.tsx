// The account's linked devices: the list (re-read every 3 s while the panel is shown), linking a
// new device by a one-time code shown as text and QR, joining this device to another device's
// account by such a code, and verifying, renaming and unlinking a device. The settings page shows
// it. The one failure it shows is a code that could not be redeemed, as a fixed line.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import type { MemberDto } from "../types";
import { ConfirmDialog, QrModal } from "./dialogs";
import { RenameInput, TextField } from "./TextField";
import { SafetyNumber, StatusPill, VerdictButtons } from "./VerifyView";

type Mode = "none" | "link" | "redeem";

export const REREAD_DEVICES_MS = 3_000;
const COPIED_MS = 1_200;
const REDEEM_FAILED = "Couldn't redeem that code — check it and try again.";

export function DevicePanel() {
  const [devices, setDevices] = useState<MemberDto[]>([]);
  const [mode, setMode] = useState<Mode>("none");
  const [newName, setNewName] = useState("");
  const [code, setCode] = useState<string | null>(null);
  const [qrLink, setQrLink] = useState<string | null>(null);
  const [entered, setEntered] = useState("");
  const [existingName, setExistingName] = useState("");
  const [error, setError] = useState("");
  const [copied, setCopied] = useState(false);
  const [shownDevice, setShownDevice] = useState<string | null>(null);
  const [renameTarget, setRenameTarget] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const [candidate, setCandidate] = useState<MemberDto | null>(null);

  const alive = useRef(true);
  // Reads are numbered; an answer older than the newest one applied is dropped.
  const issued = useRef(0);
  const applied = useRef(0);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The rename being ended, read synchronously: Enter and the blur that may follow end it once.
  const renaming = useRef<string | null>(null);

  const read = useCallback(() => {
    const n = ++issued.current;
    void backend.listDevices().then(
      (list) => {
        if (!alive.current || n < applied.current) return;
        applied.current = n;
        setDevices(list);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    read();
    const interval = setInterval(read, REREAD_DEVICES_MS);
    return () => {
      alive.current = false;
      clearInterval(interval);
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    };
  }, [read]);

  const run = (step: () => Promise<void>) => void step().catch(() => {});

  const generate = () =>
    run(async () => {
      const made = await backend.createDeviceLink(newName.trim() || "new device");
      if (!alive.current) return;
      setCode(made);
      read();
    });

  const copyCode = (text: string) =>
    void Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(() => {
        if (!alive.current) return;
        if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
        setCopied(true);
        copiedTimer.current = setTimeout(() => {
          copiedTimer.current = null;
          setCopied(false);
        }, COPIED_MS);
      }, () => {});

  const linkThis = () => {
    if (entered.trim() === "") return;
    setError("");
    void backend.redeemDeviceLink(entered.trim(), existingName.trim() || "my other device").then(
      () => {
        if (!alive.current) return;
        setEntered("");
        setExistingName("");
        setMode("none");
        read();
      },
      () => {
        if (alive.current) setError(REDEEM_FAILED);
      },
    );
  };

  const verdict = (device: MemberDto, matched: boolean) =>
    run(async () => {
      await backend.verifyDevice(device.id, matched);
      read();
    });

  const startRename = (device: MemberDto) => {
    renaming.current = device.id;
    setRenameTarget(device.id);
    setRenameText(device.name);
  };

  const endRename = (device: MemberDto) => {
    if (renaming.current !== device.id) return;
    renaming.current = null;
    const name = renameText.trim();
    setRenameTarget(null);
    if (name === "" || name === device.name) return;
    run(async () => {
      await backend.renameDevice(device.id, name);
      read();
    });
  };

  const unlink = (device: MemberDto) =>
    run(async () => {
      await backend.unlinkDevice(device.id);
      if (!alive.current) return;
      setCandidate(null);
      read();
    });

  return (
    <div className="device-panel">
      {devices.length === 0 ? (
        <div className="muted">No other devices linked yet.</div>
      ) : (
        devices.map((d) => (
          <div className="verify-member" key={d.id}>
            <div className="row">
              {renameTarget === d.id ? (
                <RenameInput value={renameText} onChange={setRenameText} onDone={() => endRename(d)} />
              ) : (
                <b><bdi>{d.name}</bdi></b>
              )}
              <div className="spacer" />
              <StatusPill member={d} />
              <button className="ghost" onClick={() => startRename(d)}>Rename</button>
              <button className="ghost" onClick={() => setCandidate(d)}>Unlink</button>
            </div>
            {shownDevice === d.id ? (
              <>
                <SafetyNumber value={d.safetyNumber} />
                {!d.verified && <VerdictButtons onVerdict={(matched) => verdict(d, matched)} />}
              </>
            ) : (
              <button className="ghost device-show" onClick={() => setShownDevice(d.id)}>
                {d.verified ? "View safety number" : "Verify this device"}
              </button>
            )}
          </div>
        ))
      )}
      <div className="row device-modes">
        <button
          className={mode === "link" ? "primary" : undefined}
          onClick={() => {
            setCode(null);
            setMode(mode === "link" ? "none" : "link");
          }}
        >
          + Link a device
        </button>
        <button
          className={mode === "redeem" ? "primary" : undefined}
          onClick={() => setMode(mode === "redeem" ? "none" : "redeem")}
        >
          Have a code?
        </button>
      </div>
      {mode === "link" &&
        (code === null ? (
          <>
            <TextField
              id="device-new-name"
              label="What do you call the new device?"
              placeholder="e.g. my phone"
              value={newName}
              onChange={setNewName}
              onEnter={generate}
            />
            <button className="primary" onClick={generate}>Generate code</button>
          </>
        ) : (
          <div className="invite-item device-code">
            <div className="invite-main">
              <b>Scan or paste this on the new device</b>
              <div className="invite-code">{code}</div>
            </div>
            <button onClick={() => copyCode(code)}>{copied ? "Copied" : "Copy"}</button>
            <button title="Show QR code" onClick={() => setQrLink(code)}>QR</button>
          </div>
        ))}
      {mode === "redeem" && (
        <>
          <TextField
            id="device-code"
            label="Paste the device-link code from your other device"
            placeholder="zelk://link/…"
            value={entered}
            onChange={setEntered}
            mono
          />
          <TextField
            id="device-existing-name"
            label="What do you call that existing device?"
            placeholder="e.g. my laptop"
            value={existingName}
            onChange={setExistingName}
          />
          {error !== "" && <div className="device-error">{error}</div>}
          <button className="primary" onClick={linkThis}>Link this device</button>
        </>
      )}
      <QrModal
        link={qrLink ?? ""}
        onClose={() => setQrLink(null)}
        title="Device-link QR code"
        description="Scan this on the new device (or paste the code there). Single-use — it works once."
      />
      <ConfirmDialog
        open={candidate !== null}
        danger
        title={<>Unlink <bdi>{candidate?.name || "this device"}</bdi>?</>}
        body="This device stops receiving your messages and can't be reached from this one anymore. It won't be removed from conversations it already meshed into — full revocation isn't built yet."
        confirmLabel="Unlink"
        onCancel={() => setCandidate(null)}
        onConfirm={() => {
          if (candidate !== null) unlink(candidate);
        }}
      />
    </div>
  );
}
