// Pictures for a person to look at: the page in both themes, written to build/screenshots. The
// pointer is parked in the corner so that no hover shows.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import jsQR from "jsqr";

export const SHOTS = resolve(
  process.env.ZELK_SCREENSHOT_DIR ?? join(process.env.ZELK_BUILD_DIR ?? "../build/debug", "..", "screenshots"),
);

export async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(SHOTS, { recursive: true });
  const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const t of ["dark", "light"]) {
    await page.evaluate((x) => document.documentElement.setAttribute("data-theme", x), t);
    await page.mouse.move(1030, 670);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(SHOTS, `${name}-${t}.png`) });
  }
  await page.evaluate((x) => document.documentElement.setAttribute("data-theme", x ?? "dark"), theme);
}

// The text a PNG data URL's QR code holds, with the image's size and the colours it uses.
export function readQr(url: string): { text: string | null; width: number; height: number; colours: string[] } {
  const prefix = "data:image/png;base64,";
  if (!url.startsWith(prefix)) throw new Error("not a PNG data URL");
  const png = PNG.sync.read(Buffer.from(url.slice(prefix.length), "base64"));
  const colours = new Set<string>();
  for (let i = 0; i < png.data.length; i += 4) {
    colours.add(`#${Array.from(png.data.subarray(i, i + 4), (b) => b.toString(16).padStart(2, "0")).join("")}`);
  }
  const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return { text: found?.data ?? null, width: png.width, height: png.height, colours: [...colours].sort() };
}

// Lets the page write to and the test read from the system clipboard.
export async function grantClipboard(page: Page): Promise<void> {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
}

export function clipboard(page: Page): Promise<string> {
  return page.evaluate(() => navigator.clipboard.readText());
}
