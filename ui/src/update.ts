// The update check behind the root's prompt and the settings page, over the shell's updater.
// `checkForUpdate` never fails: outside the shell, without a newer release, or on any failure
// it completes with nothing. The settings page asks `checkForUpdateOutcome` instead, which
// keeps "nothing newer" apart from "could not check", so that a failed check is never
// reported as being up to date.
import { inShell } from "./backend";

export interface UpdateOffer {
  version: string;
  notes: string;
  // Downloads, verifies and installs the release in one step. On success the shell starts the
  // updated program and ends this one, so the page does not see it complete; it fails when
  // the download, the signature check or the install fails.
  install(): Promise<void>;
}

export type UpdateOutcome = { kind: "offer"; offer: UpdateOffer } | { kind: "none" } | { kind: "failed" };

export async function checkForUpdateOutcome(): Promise<UpdateOutcome> {
  // Without the shell there is no updater to ask.
  if (!inShell()) return { kind: "failed" };
  try {
    const { check } = await import("./shell/updater");
    const update = await check();
    if (!update) return { kind: "none" };
    return {
      kind: "offer",
      offer: {
        version: update.version,
        notes: update.notes ?? "",
        install: () => update.downloadAndInstall(),
      },
    };
  } catch {
    return { kind: "failed" };
  }
}

export async function checkForUpdate(): Promise<UpdateOffer | null> {
  const outcome = await checkForUpdateOutcome();
  return outcome.kind === "offer" ? outcome.offer : null;
}
