// The shell's updater: asks for a newer release and downloads and installs it. On success the
// native side starts the updated program and ends this one, so the page rarely sees the end.
import { invoke } from "../core";

export interface Update {
  version: string;
  notes: string;
  pubDate: string;
  download(): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(): Promise<void>;
}

interface Offered {
  version: string;
  notes?: string;
  pubDate?: string;
}

// Completes with null when no newer release is offered.
export async function check(): Promise<Update | null> {
  const offered = await invoke<Offered | null>("updater:check");
  if (offered === null || offered === undefined) return null;
  return {
    version: String(offered.version),
    notes: offered.notes ?? "",
    pubDate: offered.pubDate ?? "",
    download: () => invoke<null>("updater:download").then(() => undefined),
    install: () => invoke<null>("updater:install").then(() => undefined),
    downloadAndInstall: () => invoke<null>("updater:download_and_install").then(() => undefined),
  };
}
