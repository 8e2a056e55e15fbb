// Pictures for a person to look at: the page as it is, in the dark and the light theme, written
// to build/screenshots (ZELK_SCREENSHOT_DIR overrides). The theme is switched on the html
// element only, so the stored settings stay as they were.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";

const OUT = resolve(process.env.ZELK_SCREENSHOT_DIR ?? join(process.env.ZELK_BUILD_DIR ?? "../build/debug", "..", "screenshots"));

export async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(OUT, { recursive: true });
  const was = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(OUT, `${name}-${theme}.png`) });
  }
  await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t ?? "dark"), was);
}
