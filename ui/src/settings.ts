// The page's own preferences and the version key in the web view's local storage. Reading
// never fails: an absent or unreadable record gives the defaults, and fields this page does
// not know are carried along, so a save always writes the whole record back.

export type Theme = "dark" | "light";
export type Font = "sans" | "mono";
export type NotifSound = "splat1" | "splat2" | "splat3" | "none";

export interface Settings {
  theme: Theme;
  font: Font;
  relayUrl: string;
  autoRekey: boolean;
  notifSound: NotifSound;
  [other: string]: unknown;
}

export const SETTINGS_KEY = "zelkora.settings";
export const VERSION_KEY = "zelkora.version";

// The host of the relay endpoint the native side is built with (a local relay on loopback in
// this build); shown and stored by the settings page only, never sent anywhere.
export const DEFAULT_RELAY_HOST = "localhost";

export function defaultSettings(): Settings {
  return { theme: "dark", font: "sans", relayUrl: DEFAULT_RELAY_HOST, autoRekey: false, notifSound: "splat1" };
}

// The values the stylesheet knows. A stored theme or font outside them counts as absent: it
// would leave every colour, or the message font, undefined. Other fields are kept as stored
// (a sound that names no preset plays nothing).
const ALLOWED: Record<string, readonly unknown[]> = {
  theme: ["dark", "light"],
  font: ["sans", "mono"],
};

// The stored text (null when the key is absent) overlaid field by field on the defaults; a
// theme or font the stylesheet does not know keeps its default, fields this page does not know
// are carried along as they are. Text that is not a JSON object gives the defaults alone.
export function parseSettings(text: string | null): Settings {
  const defaults = defaultSettings();
  let stored: unknown;
  try {
    stored = JSON.parse(text ?? "{}");
  } catch {
    return defaults;
  }
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return defaults;
  const merged: Record<string, unknown> = { ...defaults };
  for (const [key, value] of Object.entries(stored)) {
    const allowed = ALLOWED[key];
    if (allowed === undefined || allowed.includes(value)) merged[key] = value;
  }
  return merged as Settings;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function getSettings(): Promise<Settings> {
  let text: string | null = null;
  try {
    text = storage()?.getItem(SETTINGS_KEY) ?? null;
  } catch {
    text = null;
  }
  return Promise.resolve(parseSettings(text));
}

export function saveSettings(settings: Settings): Promise<void> {
  storage()?.setItem(SETTINGS_KEY, JSON.stringify(settings));
  return Promise.resolve();
}

export function applyAppearance(settings: Settings): void {
  const root = document.documentElement;
  root.setAttribute("data-theme", String(settings.theme));
  root.setAttribute("data-font", String(settings.font));
}

// Tells the native side once after each change of the application version, never on the first
// start. A failed report is ignored and the version stored all the same; when the version
// cannot be read, nothing is reported or stored.
export async function recordVersion(
  appVersion: () => Promise<string>,
  reportUpdate: () => Promise<unknown>,
): Promise<void> {
  const version = await appVersion();
  const store = storage();
  const seen = store?.getItem(VERSION_KEY) ?? null;
  if (seen !== null && seen !== version) {
    try {
      await reportUpdate();
    } catch {
      // the version is stored all the same
    }
  }
  store?.setItem(VERSION_KEY, version);
}
