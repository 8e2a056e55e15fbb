// The update check behind the root's prompt and the settings page. Never fails: outside the
// shell, without a newer release, or on any failure it completes with nothing.
import { inShell } from "./backend";

export interface UpdateOffer {
  version: string;
  notes: string;
  // Downloads and installs the release; on success the program restarts and the page ends.
  install(): Promise<void>;
}

export async function checkForUpdate(): Promise<UpdateOffer | null> {
  if (!inShell()) return null;
  try {
    const { check } = await import("./shell/updater");
    const update = await check();
    if (!update) return null;
    return {
      version: update.version,
      notes: update.notes ?? "",
      install: async () => {
        await update.downloadAndInstall();
        const { relaunch } = await import("./shell/process");
        await relaunch();
      },
    };
  } catch {
    return null;
  }
}
