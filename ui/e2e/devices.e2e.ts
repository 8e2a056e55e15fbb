// The device panel against the real native side: a second device joined to the account by a code
// (shown as text and QR), listed on both, its safety number compared, verified, renamed and
// unlinked; a code that cannot be redeemed shows the one fixed error line.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { clipboard, grantClipboard, readQr, shoot } from "./shots";
import { World, type User } from "./world";

const LONG = { timeout: 45_000, interval: 300 };
const REDEEM_FAILED = "Couldn't redeem that code — check it and try again.";

let world: World;
let laptop: User;
let phone: User;
let code = "";

beforeAll(async () => {
  world = await World.create();
  laptop = await world.user("Laptop");
  phone = await world.user("Phone");
  for (const u of [laptop, phone]) await grantClipboard(u.page);
});
afterAll(async () => {
  await world?.dispose();
});

const count = (u: User, cmd: string) => u.sent.filter((c) => c === cmd).length;

async function openSettings(u: User) {
  await u.page.getByRole("button", { name: "Settings", exact: true }).click();
  await u.page.locator(".device-modes").waitFor();
}

function devices(page: Page) {
  return page.locator(".device-panel .verify-member");
}

function device(page: Page, name: string) {
  return devices(page).filter({ has: page.locator("b", { hasText: new RegExp(`^${name}$`) }) });
}

function modeButtons(page: Page) {
  return page.locator(".device-modes button");
}

describe("the device panel", () => {
  it("makes a one-time code shown as text and QR; link mode closes and reopens with the name kept", async () => {
    await openSettings(laptop);
    const page = laptop.page;
    await expect.poll(() => page.getByText("No other devices linked yet.").count()).toBe(1);
    expect(await modeButtons(page).allTextContents()).toEqual(["+ Link a device", "Have a code?"]);
    expect(await modeButtons(page).evaluateAll((b) => b.map((x) => x.className))).toEqual(["", ""]);

    await page.getByRole("button", { name: "+ Link a device" }).click();
    expect(await modeButtons(page).evaluateAll((b) => b.map((x) => x.className))).toEqual(["primary", ""]);
    const name = page.getByLabel("What do you call the new device?");
    expect(await name.getAttribute("placeholder")).toBe("e.g. my phone");
    await name.fill("  phone ");
    await page.getByRole("button", { name: "+ Link a device" }).click();
    expect(await name.count()).toBe(0);
    await page.getByRole("button", { name: "+ Link a device" }).click();
    expect(await name.inputValue()).toBe("  phone ");

    await name.press("Enter");
    const item = page.locator(".device-code");
    await item.waitFor();
    expect(await item.locator("b").textContent()).toBe("Scan or paste this on the new device");
    code = (await item.locator(".invite-code").textContent())!;
    expect(code).toMatch(/^zelk:\/\/link\/[0-9a-f]{64}\|/);
    expect(await item.locator("button").allTextContents()).toEqual(["Copy", "QR"]);
    expect(await item.getByRole("button", { name: "QR" }).getAttribute("title")).toBe("Show QR code");

    await item.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => item.locator("button").first().textContent()).toBe("Copied");
    expect(await clipboard(page)).toBe(code);
    await expect.poll(() => item.locator("button").first().textContent(), { timeout: 5_000, interval: 100 }).toBe("Copy");
    await shoot(page, "devices-link-code");

    await item.getByRole("button", { name: "QR" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("Device-link QR code");
    expect(await dialog.locator("p").textContent()).toBe(
      "Scan this on the new device (or paste the code there). Single-use — it works once.",
    );
    const img = dialog.getByAltText("invite QR code");
    await img.waitFor();
    const qr = readQr((await img.getAttribute("src"))!);
    expect(qr.text).toBe(code);
    expect([qr.width, qr.height]).toEqual([300, 300]);
    await shoot(page, "qr-device");
    await dialog.getByRole("button", { name: "Done" }).click();
    expect(await dialog.count()).toBe(0);

    // The code stays until link mode is closed; reopening shows the form again, without it.
    expect(await item.count()).toBe(1);
    await page.getByRole("button", { name: "+ Link a device" }).click();
    await page.getByRole("button", { name: "+ Link a device" }).click();
    expect(await item.count()).toBe(0);
    expect(await name.inputValue()).toBe("  phone ");
  });

  it("shows the fixed error line for a bad code, then joins this device to the account by the real one", async () => {
    await openSettings(phone);
    const page = phone.page;
    await page.getByRole("button", { name: "Have a code?" }).click();
    expect(await modeButtons(page).evaluateAll((b) => b.map((x) => x.className))).toEqual(["", "primary"]);
    const field = page.getByLabel("Paste the device-link code from your other device");
    const label = page.getByLabel("What do you call that existing device?");
    expect(await field.getAttribute("placeholder")).toBe("zelk://link/…");
    expect(await field.evaluate((el) => getComputedStyle(el).fontFamily)).toMatch(/monospace$/);
    expect(await label.getAttribute("placeholder")).toBe("e.g. my laptop");

    const error = page.locator(".device-error");
    const cases = ["zelk://link/nonsense", "zelk://invite/a|b|c|d", "not a code at all"];
    for (const bad of cases) {
      await field.fill(bad);
      await label.fill("laptop");
      const before = count(phone, "redeem_device_link");
      await page.getByRole("button", { name: "Link this device" }).click();
      await expect.poll(() => error.textContent()).toBe(REDEEM_FAILED);
      expect(count(phone, "redeem_device_link")).toBe(before + 1);
      expect(await field.inputValue()).toBe(bad);
      expect(await label.inputValue()).toBe("laptop");
      expect(await error.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).fontSize])).toEqual([
        "rgb(255, 107, 107)",
        "13px",
      ]);
    }
    await shoot(page, "devices-redeem-error");
    // A blank code does nothing and leaves the error line as it was.
    const sent = count(phone, "redeem_device_link");
    await field.fill("   ");
    await page.getByRole("button", { name: "Link this device" }).click();
    await page.waitForTimeout(300);
    expect(count(phone, "redeem_device_link")).toBe(sent);
    expect(await error.textContent()).toBe(REDEEM_FAILED);

    await field.fill(`  ${code} `);
    await label.fill("  laptop ");
    await page.getByRole("button", { name: "Link this device" }).click();
    await expect.poll(() => field.count()).toBe(0);
    expect(await error.count()).toBe(0);
    expect(await modeButtons(page).evaluateAll((b) => b.map((x) => x.className))).toEqual(["", ""]);
    await expect.poll(() => device(page, "laptop").count()).toBe(1);
    expect(await device(page, "laptop").locator(".pill").textContent()).toBe("unverified");
    expect(await device(page, "laptop").locator("button").allTextContents()).toEqual([
      "Rename",
      "Unlink",
      "Verify this device",
    ]);
    // Reopened, the redeem form is empty again.
    await page.getByRole("button", { name: "Have a code?" }).click();
    expect(await field.inputValue()).toBe("");
    await page.getByRole("button", { name: "Have a code?" }).click();

    // The laptop lists the phone once its first contact has arrived, by the panel's own re-reads.
    await expect.poll(() => device(laptop.page, "phone").count(), LONG).toBe(1);
  });

  it("re-reads the list every 3 seconds while shown, and stops when the settings page is left", async () => {
    const page = laptop.page;
    const before = count(laptop, "list_devices");
    await page.waitForTimeout(6_600);
    const during = count(laptop, "list_devices") - before;
    expect(during).toBeGreaterThanOrEqual(2);
    expect(during).toBeLessThanOrEqual(3);
    await page.getByRole("button", { name: "+ New", exact: true }).click();
    const left = count(laptop, "list_devices");
    await page.waitForTimeout(3_500);
    expect(count(laptop, "list_devices")).toBe(left);
    await openSettings(laptop);
  });

  it("shows equal safety numbers on both; a match verifies, a mismatch asks for repair", async () => {
    const mine = device(laptop.page, "phone");
    const theirs = device(phone.page, "laptop");
    await mine.getByRole("button", { name: "Verify this device" }).click();
    await theirs.getByRole("button", { name: "Verify this device" }).click();
    const groups = await mine.locator(".safety-number > span").allTextContents();
    expect(groups).toHaveLength(12);
    expect(await theirs.locator(".safety-number > span").allTextContents()).toEqual(groups);
    expect(await mine.locator("button").allTextContents()).toEqual([
      "Rename",
      "Unlink",
      "They match — mark verified",
      "Doesn't match",
    ]);
    await shoot(laptop.page, "devices");

    await mine.getByRole("button", { name: "They match — mark verified" }).click();
    await expect.poll(() => mine.locator(".pill").textContent()).toBe("✓ verified");
    expect(await mine.locator(".pill").getAttribute("class")).toBe("pill verified");
    // Still open, without the verdict buttons.
    expect(await mine.locator(".safety-number").count()).toBe(1);
    expect(await mine.locator("button").allTextContents()).toEqual(["Rename", "Unlink"]);

    await theirs.getByRole("button", { name: "Doesn't match" }).click();
    await expect.poll(() => theirs.locator(".pill").textContent()).toBe("session needs repair");

    // Shown again later, a verified device offers to view its number.
    await laptop.page.getByRole("button", { name: "+ New", exact: true }).click();
    await openSettings(laptop);
    await expect.poll(() => mine.locator("button").allTextContents()).toEqual(["Rename", "Unlink", "View safety number"]);
    await mine.getByRole("button", { name: "View safety number" }).click();
    expect(await mine.locator(".safety-number > span").allTextContents()).toEqual(groups);
  });

  it("renames a device in place, sending nothing for the same name or blanks", async () => {
    const page = laptop.page;
    const renames = () => count(laptop, "rename_device");
    const input = page.locator("input.rename-input");
    const cases: Array<{ typed: string; end: "Enter" | "blur"; shown: string; sent: number }> = [
      { typed: "phone", end: "Enter", shown: "phone", sent: 0 },
      { typed: "   ", end: "Enter", shown: "phone", sent: 0 },
      { typed: "  Pixel ", end: "Enter", shown: "Pixel", sent: 1 },
      { typed: "Tablet", end: "blur", shown: "Tablet", sent: 2 },
    ];
    let current = "phone";
    for (const c of cases) {
      await device(page, current).getByRole("button", { name: "Rename" }).click();
      expect(await input.inputValue()).toBe(current);
      await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
      await input.fill(c.typed);
      if (c.end === "Enter") await input.press("Enter");
      else await page.locator(".settings-header h2").click();
      expect(await input.count()).toBe(0);
      await expect.poll(() => device(page, c.shown).count()).toBe(1);
      expect(renames(), JSON.stringify(c)).toBe(c.sent);
      current = c.shown;
    }
  });

  it("unlinks a device after a danger confirmation; cancelling keeps it", async () => {
    const page = laptop.page;
    const tablet = device(page, "Tablet");
    await tablet.getByRole("button", { name: "Unlink" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("Unlink Tablet?");
    expect(await dialog.locator(".muted").textContent()).toBe(
      "This device stops receiving your messages and can't be reached from this one anymore. It won't be removed from conversations it already meshed into — full revocation isn't built yet.",
    );
    expect(await dialog.locator("button").allTextContents()).toEqual(["Cancel", "Unlink"]);
    const confirm = dialog.getByRole("button", { name: "Unlink" });
    expect(await confirm.getAttribute("class")).toBeNull();
    expect(await confirm.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(255, 107, 107)");
    await shoot(page, "devices-unlink");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await dialog.count()).toBe(0);
    expect(await tablet.count()).toBe(1);
    expect(count(laptop, "unlink_device")).toBe(0);

    await tablet.getByRole("button", { name: "Unlink" }).click();
    await dialog.getByRole("button", { name: "Unlink" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => devices(page).count()).toBe(0);
    expect(await page.getByText("No other devices linked yet.").count()).toBe(1);
    expect(count(laptop, "unlink_device")).toBe(1);
    // Nothing is sent to the unlinked device: it still lists this one.
    expect(await device(phone.page, "laptop").count()).toBe(1);
  });
});
