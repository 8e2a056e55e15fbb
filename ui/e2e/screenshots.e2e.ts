// Pictures of the main views in both themes, written to build/screenshots for a person to look
// at; the checks here only make sure each view was on screen when it was taken.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { command } from "./harness";
import { connect, row, World, type User } from "./world";

const OUT = resolve(process.env.ZELK_SCREENSHOT_DIR ?? join(process.env.ZELK_BUILD_DIR ?? "../build/debug", "..", "screenshots"));
const LONG = { timeout: 45_000, interval: 300 };

let world: World;
let ann: User;
let ben: User;

beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  world = await World.create();
  ann = await world.user("Ann");
  ben = await world.user("Ben");
});
afterAll(async () => {
  await world?.dispose();
});

async function shoot(page: Page, name: string) {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.mouse.move(1030, 670);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(OUT, `${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
}

async function send(page: Page, text: string) {
  await page.locator(".composer textarea").fill(text);
  await page.locator(".composer textarea").press("Enter");
}

it("takes the pictures", async () => {
  const fresh = await world.fresh("Onboarding");
  await fresh.page.getByPlaceholder("e.g. alex").waitFor();
  await shoot(fresh.page, "onboarding");

  await shoot(ann.page, "new-view");

  const { aId } = await connect(ann, ben);
  await expect.poll(() => row(ann, "Ben").count(), LONG).toBe(1);
  await row(ann, "Ben").click();
  await send(ann.page, "Hi Ben! This is the new place to reach me.");
  await expect.poll(() => row(ben, "Ann").count(), LONG).toBe(1);
  await row(ben, "Ann").click();
  await send(ben.page, "Got it. Line one\nand line two.");
  await expect.poll(() => ann.page.locator(".msg.them").count(), LONG).toBe(1);
  await expect.poll(() => ann.page.locator(".msg.me .tick").first().textContent(), LONG).toBe("✓✓");
  await send(ann.page, "Perfect");
  await ann.page.locator(".composer textarea").fill("A draft that is not sent yet");
  await shoot(ann.page, "chat-unverified");

  const space = await command<{ id: string }>(ann.page, "create_space", { name: "Studio" });
  await command(ann.page, "create_channel", { spaceId: space.id, name: "general" });
  await command(ann.page, "create_channel", { spaceId: space.id, name: "design" });
  const group = await command<{ conversation: { id: string } }>(ann.page, "create_group", { name: "Weekend trip", members: [] });
  await expect.poll(() => ann.page.locator(".space-group .convo").count(), LONG).toBe(2);
  await row(ann, "Weekend trip").click();
  await ann.page.locator(".who-sub-btn").click();
  await ann.page.locator(".roster-pop").waitFor();
  await shoot(ann.page, "group-roster");
  expect(group.conversation.id).toMatch(/^[0-9a-f]{32}$/);

  await row(ann, "Ben").click();
  await command(ann.page, "verify_safety_number", { id: aId, matched: false });
  await expect.poll(() => ann.page.locator(".banner.degraded").count(), LONG).toBe(1);
  await shoot(ann.page, "chat-degraded");

  // A poll that cannot reach the native side raises the strip.
  await ann.host.stop();
  await expect.poll(() => ann.page.locator(".offline-strip").count(), LONG).toBe(1);
  await shoot(ann.page, "offline");
  await ann.host.restart();

  // The open conversation leaves the list: the empty card.
  await row(ann, "Weekend trip").click();
  await command(ann.page, "leave_conversation", { id: group.conversation.id });
  await expect.poll(() => ann.page.getByText("No conversation selected").count(), { timeout: 60_000, interval: 300 }).toBe(1);
  await shoot(ann.page, "empty");
});
