// The trust table: how each trust state shows and whether it lets the user send.

export interface TrustRow {
  cls: string;
  label: string;
  hint: string;
}

export const TRUST: Record<string, TrustRow> = {
  "encrypted-unverified": {
    cls: "unverified",
    label: "Unverified",
    hint: "Encrypted, but you haven't confirmed who you're talking to. Compare the safety number to verify.",
  },
  "encrypted-verified": {
    cls: "verified",
    label: "Verified",
    hint: "Encrypted and identity confirmed via safety number.",
  },
  degraded: {
    cls: "degraded",
    label: "Degraded",
    hint: "Protocol state looks wrong. Sending is paused. Re-establish the session to continue.",
  },
  "rekey-required": {
    cls: "degraded",
    label: "Re-key required",
    hint: "Recovery needs a fresh session. Re-establish to continue.",
  },
};

// The same rule by which the native side refuses to send.
export function canSend(trust: string): boolean {
  return trust === "encrypted-unverified" || trust === "encrypted-verified";
}
