// The settings page: the profile name, appearance and sound preferences, the device panel, the
// recovery and relay preferences, the update check, the danger zone and the version footer.
// Every preference change writes the whole record and hands it to the root, which applies
// the appearance. Its state, an open update offer included, lives only while it is shown.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import type { Settings } from "../settings";
import type { ProfileDto } from "../types";
import { checkForUpdateOutcome, type UpdateOffer } from "../update";
import { DevicePanel } from "./DevicePanel";
import { AlertDialog, ConfirmDialog, INSTALL_FAILED_BODY, INSTALL_FAILED_TITLE, ReleaseNotes } from "./dialogs";
import { playSound, SOUND_OPTIONS } from "./sounds";

const SAVED_MS = 1_500;

type UpdateAlert = "upToDate" | "failed" | "installFailed" | null;

function Choice(props: { current: string; value: string; label: string; onPick: (value: string) => void }) {
  return (
    <button className={props.current === props.value ? "primary" : undefined} onClick={() => props.onPick(props.value)}>
      {props.label}
    </button>
  );
}

export function SettingsPage(props: { onChange: (s: Settings) => void; onProfile: (p: ProfileDto) => void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [name, setName] = useState("");
  const [saved, setSaved] = useState(false);
  const [wipeOpen, setWipeOpen] = useState(false);
  const [backupOpen, setBackupOpen] = useState(false);
  const [version, setVersion] = useState("");
  const [checking, setChecking] = useState(false);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);
  const [updateAlert, setUpdateAlert] = useState<UpdateAlert>(null);

  // The record as last changed, so that quick successive changes build on each other.
  const current = useRef<Settings | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    void backend.getSettings().then((s) => {
      if (gone.current) return;
      current.current = s;
      setSettings(s);
    });
    void backend.appVersion().then(
      (v) => {
        if (!gone.current) setVersion(v);
      },
      () => {},
    );
    void backend.getProfile().then(
      (p) => {
        if (!gone.current) setName(p.nickname);
      },
      () => {},
    );
    return () => {
      gone.current = true;
      clearTimeout(savedTimer.current);
    };
  }, []);

  if (!settings) return <div className="screen"><span>Loading…</span></div>;

  const change = (patch: Partial<Settings>) => {
    const next = { ...(current.current ?? settings), ...patch } as Settings;
    current.current = next;
    setSettings(next);
    void backend.saveSettings(next);
    props.onChange(next);
  };

  const saveName = async () => {
    try {
      const profile = await backend.setNickname(name.trim() || "me");
      if (gone.current) return;
      props.onProfile(profile);
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_MS);
    } catch {
      // the profile stays as it was
    }
  };

  const checkUpdates = async () => {
    setChecking(true);
    try {
      const outcome = await checkForUpdateOutcome();
      if (gone.current) return;
      if (outcome.kind === "offer") setOffer(outcome.offer);
      else setUpdateAlert(outcome.kind === "none" ? "upToDate" : "failed");
    } finally {
      if (!gone.current) setChecking(false);
    }
  };

  const install = (o: UpdateOffer) => {
    setInstalling(true);
    o.install().catch(() => {
      if (gone.current) return;
      setInstalling(false);
      setOffer(null);
      setUpdateAlert("installFailed");
    });
  };

  const wipe = async () => {
    setWipeOpen(false);
    try {
      await backend.wipeEverything();
    } catch {
      return;
    }
    window.location.reload();
  };

  const sound = String(settings.notifSound);

  return (
    <div className="settings-page">
      <div className="settings-header">
        <h2>Settings</h2>
      </div>
      <div className="settings-body">
        <div className="settings-section">
          <label>Profile name (local only, never sent)</label>
          <div className="row">
            <input
              placeholder="your name"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void saveName();
              }}
            />
            <button className="primary" onClick={() => void saveName()}>{saved ? "Saved" : "Save"}</button>
          </div>
        </div>

        <div className="settings-section">
          <label>Theme</label>
          <div className="row">
            <Choice current={String(settings.theme)} value="dark" label="Dark" onPick={(v) => change({ theme: v as Settings["theme"] })} />
            <Choice current={String(settings.theme)} value="light" label="Light" onPick={(v) => change({ theme: v as Settings["theme"] })} />
          </div>
        </div>

        <div className="settings-section">
          <label>Message font</label>
          <div className="row">
            <Choice current={String(settings.font)} value="sans" label="Readable (sans)" onPick={(v) => change({ font: v as Settings["font"] })} />
            <Choice current={String(settings.font)} value="mono" label="Typewriter (mono)" onPick={(v) => change({ font: v as Settings["font"] })} />
          </div>
        </div>

        <div className="settings-section">
          <label>Message sound</label>
          <div className="row sound-choices">
            {SOUND_OPTIONS.map((o) => (
              <Choice
                key={o.id}
                current={sound}
                value={o.id}
                label={o.label}
                onPick={(v) => {
                  change({ notifSound: v as Settings["notifSound"] });
                  playSound(v);
                }}
              />
            ))}
            <Choice current={sound} value="none" label="Off" onPick={() => change({ notifSound: "none" })} />
          </div>
        </div>

        <div className="settings-divider" />
        <div className="settings-section">
          <label>Devices</label>
          <div className="section-desc muted">
            Link your other devices (phone, laptop) to this account. Messages you send or receive sync across all of them.
          </div>
          <DevicePanel />
        </div>

        <div className="settings-divider" />
        <div className="settings-section">
          <label>Recovery</label>
          <div>
            <label className="settings-check">
              <input type="checkbox" checked={settings.autoRekey === true} onChange={(e) => change({ autoRekey: e.target.checked })} />
              <span>Auto-attempt re-establish when a session degrades</span>
            </label>
          </div>
        </div>

        <div className="settings-section">
          <label>Updates</label>
          <button disabled={checking} onClick={() => void checkUpdates()}>{checking ? "Checking…" : "Check for updates"}</button>
        </div>

        <div className="settings-section">
          <label>Relay URL (advanced)</label>
          <input className="mono" value={String(settings.relayUrl ?? "")} onChange={(e) => change({ relayUrl: e.target.value })} />
        </div>

        <div className="settings-section">
          <label className="danger-label">Danger zone</label>
          <div className="row">
            <button onClick={() => setBackupOpen(true)}>Export identity backup</button>
            <button className="danger" onClick={() => setWipeOpen(true)}>Delete everything &amp; reset</button>
          </div>
        </div>

        <div className="settings-footer">
          Zelkora {version && <span className="mono">v{version}</span>}
        </div>
      </div>

      <ConfirmDialog
        open={wipeOpen}
        danger
        title="Delete everything?"
        body={
          <>
            This wipes your identity, all conversations, and message history on this device.
            <b> This cannot be undone</b>, and you'll need a fresh invite to talk to anyone again.
          </>
        }
        confirmLabel="Delete everything"
        cancelLabel="Cancel"
        onConfirm={() => void wipe()}
        onCancel={() => setWipeOpen(false)}
      />
      <AlertDialog
        open={backupOpen}
        title="Not available yet"
        body="Identity backup/export isn't implemented yet. It's on the roadmap."
        onClose={() => setBackupOpen(false)}
      />
      <AlertDialog
        open={updateAlert === "upToDate"}
        title="You're up to date"
        body={`Zelkora v${version} is the latest version.`}
        onClose={() => setUpdateAlert(null)}
      />
      <AlertDialog
        open={updateAlert === "failed"}
        title="Couldn't check for updates"
        body="Zelkora couldn't find out whether a newer version exists. Try again later."
        onClose={() => setUpdateAlert(null)}
      />
      <AlertDialog
        open={updateAlert === "installFailed"}
        title={INSTALL_FAILED_TITLE}
        body={INSTALL_FAILED_BODY}
        onClose={() => setUpdateAlert(null)}
      />
      {offer && !installing && (
        <ConfirmDialog
          open
          title={`Update available — v${offer.version}`}
          body={<ReleaseNotes notes={offer.notes} />}
          confirmLabel="Install & restart"
          cancelLabel="Later"
          onCancel={() => setOffer(null)}
          onConfirm={() => install(offer)}
        />
      )}
      {offer && installing && (
        <AlertDialog
          open
          title={`Installing v${offer.version}…`}
          body="Downloading and installing the update. Zelkora will restart automatically."
          onClose={() => {}}
        />
      )}
    </div>
  );
}
