// First start: the user names this device and the identity key pair is generated.
import { useState } from "react";
import { backend } from "../backend";
import type { ProfileDto } from "../types";
import { Logo } from "./Logo";

export function OnboardingScreen(props: { onReady: (profile: ProfileDto) => void }) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);

  const create = async () => {
    if (busy) return;
    setBusy(true);
    try {
      const profile = await backend.createIdentity(name.trim() || "me");
      props.onReady(profile);
    } catch {
      // Nothing is shown; the button comes back so that the user can try again.
      setBusy(false);
    }
  };

  return (
    <div className="screen">
      <div className="card">
        <div className="row" style={{ justifyContent: "center", gap: 18, marginBottom: 14 }}>
          <Logo size={104} />
          <h1 style={{ fontSize: 38, margin: 0 }}>
            Zelk<span style={{ color: "var(--accent)" }}>ora</span>
          </h1>
        </div>
        <p className="muted">
          A small, private, end-to-end encrypted messenger. Your identity key is generated on this device and never
          leaves it. The relay only ever sees ciphertext.
        </p>
        <div className="field">
          <label htmlFor="onboarding-name">What should this device call you? (local only, never sent)</label>
          <input
            id="onboarding-name"
            type="text"
            autoFocus
            placeholder="e.g. alex"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void create();
            }}
          />
        </div>
        <button className="primary" style={{ width: "100%" }} disabled={busy} onClick={() => void create()}>
          {busy ? "Generating identity…" : "Generate identity & continue"}
        </button>
        <p className="muted" style={{ fontSize: 12, marginBottom: 0 }}>
          No account, no email, no phone number. Just a keypair.
        </p>
      </div>
    </div>
  );
}
