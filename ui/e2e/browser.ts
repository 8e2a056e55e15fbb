// Debian's Chromium driven by playwright-core, headless; playwright gives it a fresh, empty
// profile folder. The background-networking flags keep it from reaching for outside hosts.
import { chromium, type Browser } from "playwright-core";

export const CHROMIUM = process.env.ZELK_CHROMIUM ?? "/usr/bin/chromium";
export const VIEWPORT = { width: 1040, height: 680 };

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
