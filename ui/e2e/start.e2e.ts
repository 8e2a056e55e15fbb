// First start, onboarding, the version bookkeeping and the stored settings, on the real native side.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { command } from "./harness";
import { connect, row, until, World } from "./world";

let world: World;
beforeAll(async () => {
  world = await World.create();
});
afterAll(async () => {
  await world?.dispose();
});

const count = (list: string[], cmd: string) => list.filter((c) => c === cmd).length;

describe("first start", () => {
  it("shows onboarding, and a blank name becomes the nickname me", async () => {
    const u = await world.fresh("blank");
    const { page } = u;
    const input = page.getByPlaceholder("e.g. alex");
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(() => page.locator("h1").textContent()).toBe("Zelkora");
    expect(await page.locator(".sidebar").count()).toBe(0);
    expect(await command(page, "get_profile")).toEqual({ ready: false, nickname: "" });

    await input.fill("   ");
    await input.press("Enter");
    await page.locator(".sidebar").waitFor();
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "me" });
    await expect.poll(() => page.locator(".sidebar-footer .muted").textContent()).toBe("me");
    expect(await page.locator(".sidebar-footer .avatar").textContent()).toBe("ME");
    expect(await page.locator(".convo-list").textContent()).toBe("No conversations yet. Start one with “New”.");
    // A reload goes straight to the application.
    await page.reload();
    await page.locator(".sidebar").waitFor();
    expect(await page.getByPlaceholder("e.g. alex").count()).toBe(0);
    // No conversations: the New view, not the chat or the empty card.
    await page.waitForTimeout(500);
    expect(await page.locator(".main-header").count()).toBe(0);
    expect(await page.getByText("No conversation selected").count()).toBe(0);
  });

  it("sends a name trimmed, shows the busy label while creating", async () => {
    const u = await world.fresh("trim");
    const { page } = u;
    await page.getByPlaceholder("e.g. alex").fill("  alex  ");
    await page.getByRole("button", { name: "Generate identity & continue" }).click();
    await page.locator(".sidebar").waitFor();
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "alex" });
    expect(await page.locator(".sidebar-footer .avatar").textContent()).toBe("AL");
  });

  it("stays in the application when the start's profile read answers after the identity was made", async () => {
    // The profile read of the page's start is answered at once (no identity yet), but its answer
    // reaches the page only after create_identity's, as it may on a busy machine.
    let letGo: () => void = () => {};
    const held = new Promise<void>((r) => (letGo = r));
    let first = true;
    const u = await world.fresh("late profile", {}, async (page) => {
      await page.route("**/__bridge", async (route) => {
        if (first && JSON.parse(route.request().postData() ?? "{}").cmd === "get_profile") {
          first = false;
          const answer = await route.fetch();
          await held;
          await route.fulfill({ response: answer });
          return;
        }
        await route.continue();
      });
    });
    const { page } = u;
    await page.getByPlaceholder("e.g. alex").fill("Lou");
    await page.getByRole("button", { name: "Generate identity & continue" }).click();
    await page.locator(".sidebar").waitFor();
    letGo();
    await page.unrouteAll({ behavior: "wait" });
    await page.waitForTimeout(500);
    expect(await page.getByPlaceholder("e.g. alex").count()).toBe(0);
    await page.getByRole("button", { name: "Settings", exact: true }).click({ timeout: 5_000 });
    await page.locator(".settings-header h2", { hasText: "Settings" }).waitFor({ timeout: 5_000 });
    // The poll loop runs: the application is live, not back at onboarding.
    await expect.poll(() => u.sent.filter((c) => c === "poll").length, { timeout: 15_000 }).toBeGreaterThan(0);
  });

  it("a failed create_identity gives the button back for a second attempt", async () => {
    const u = await world.fresh("retry");
    const { page } = u;
    // The store cannot be made to fail on demand; the first attempt's answer is replaced.
    let refused = false;
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route("**/__bridge", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.cmd === "create_identity" && !refused) {
        refused = true;
        await held;
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "store: disk I/O error" }) });
        return;
      }
      await route.continue();
    });
    await page.getByPlaceholder("e.g. alex").fill("Dee");
    await page.getByRole("button", { name: "Generate identity & continue" }).click();
    const busy = page.getByRole("button", { name: "Generating identity…" });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    release();
    const again = page.getByRole("button", { name: "Generate identity & continue" });
    await expect.poll(() => again.isEnabled()).toBe(true);
    expect(await page.locator(".sidebar").count()).toBe(0);
    expect(await page.getByPlaceholder("e.g. alex").inputValue()).toBe("Dee");
    await again.click();
    await page.locator(".sidebar").waitFor();
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "Dee" });
  });
});

describe("update prompt", () => {
  // This host offers no release of its own; the check's answer is replaced, while the install
  // goes to the real host, which refuses it: the prompt's failure path, which says so.
  it("offers the update over onboarding, and a failed install says so", async () => {
    let notes = "";
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const u = await world.fresh("update", {}, async (page) => {
      await page.route("**/__bridge", async (route) => {
        const body = JSON.parse(route.request().postData() ?? "{}");
        if (body.cmd === "updater:check") {
          const value = { version: "0.3.0", notes, pubDate: "2026-12-01T00:00:00Z" };
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
          return;
        }
        if (body.cmd === "updater:download_and_install") await held;
        await route.continue();
      });
    });
    const { page } = u;
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Update available — v0.3.0");
    expect(await dialog.locator(".muted").textContent()).toBe("A new version of Zelkora is ready to install.");
    expect(await dialog.locator("button").allTextContents()).toEqual(["Later", "Install & restart"]);
    expect(await page.getByPlaceholder("e.g. alex").count()).toBe(1);

    await dialog.getByRole("button", { name: "Install & restart" }).click();
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Installing v0.3.0…");
    expect(await dialog.locator(".muted").textContent()).toBe(
      "Downloading and installing the update. Zelkora will restart automatically.",
    );
    await dialog.getByRole("button", { name: "OK" }).click();
    await page.mouse.click(5, 5);
    expect(await dialog.locator("h3").textContent()).toBe("Installing v0.3.0…");
    release();
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Couldn't install the update");
    await dialog.getByRole("button", { name: "OK" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(u.sent.filter((c) => c === "updater:download_and_install")).toHaveLength(1);

    notes = "Faster start.";
    await page.reload();
    await expect.poll(() => dialog.locator(".muted").textContent()).toBe("Faster start.");
    await dialog.getByRole("button", { name: "Later" }).click();
    expect(await dialog.count()).toBe(0);
  });
});

describe("version bookkeeping", () => {
  it("reports nothing on first start and exactly once after a version change", async () => {
    const u = await world.fresh("versions", { version: "0.2.1" });
    const { page } = u;
    const stored = () => page.evaluate(() => localStorage.getItem("zelkora.version"));
    await expect.poll(stored).toBe("0.2.1");
    await page.reload();
    await expect.poll(() => count(u.sent, "app:version")).toBe(2);
    await page.waitForTimeout(500);
    expect(await stored()).toBe("0.2.1");
    expect(count(u.sent, "report_update")).toBe(0);

    await u.host.restart({ version: "0.3.0" });
    await page.reload();
    await expect.poll(stored).toBe("0.3.0");
    await expect.poll(() => count(u.sent, "report_update")).toBe(1);
    await page.reload();
    await expect.poll(() => count(u.sent, "app:version")).toBe(4);
    await page.waitForTimeout(500);
    expect(count(u.sent, "report_update")).toBe(1);
    expect(await stored()).toBe("0.3.0");
  });
});

describe("settings", () => {
  it("applies stored settings on every load; unreadable text gives the defaults and stays", async () => {
    const u = await world.user("appearance");
    const { page } = u;
    const html = () =>
      page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.font]);
    expect(await html()).toEqual(["dark", "sans"]);
    const bodyBg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await bodyBg()).toBe("rgb(11, 14, 20)");

    const store = (text: string) => page.evaluate((t) => localStorage.setItem("zelkora.settings", t), text);
    const reload = async () => {
      await page.reload();
      await page.locator(".sidebar").waitFor();
    };

    await store(JSON.stringify({ theme: "light", font: "mono", later: { kept: true } }));
    await reload();
    await expect.poll(html).toEqual(["light", "mono"]);
    expect(await bodyBg()).toBe("rgb(246, 248, 250)");
    await reload();
    await expect.poll(html).toEqual(["light", "mono"]);

    await store('{"theme":"light"}');
    await reload();
    await expect.poll(html).toEqual(["light", "sans"]);

    const cut = '{"theme":"light","font":"mo';
    await store(cut);
    await reload();
    await page.waitForTimeout(300);
    expect(await html()).toEqual(["dark", "sans"]);
    expect(await page.evaluate(() => localStorage.getItem("zelkora.settings"))).toBe(cut);
  });
});

describe("settings outside the known values", () => {
  it("gives the default theme and font for a stored value the page does not know", async () => {
    const u = await world.user("unknown values");
    const { page } = u;
    const html = () =>
      page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.font]);
    const colours = () =>
      page.evaluate(() => [
        getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
        getComputedStyle(document.body).backgroundColor,
        getComputedStyle(document.documentElement).getPropertyValue("--font-body").trim() !== "",
      ]);
    const cases = [
      { stored: { theme: "blue", font: "serif" }, html: ["dark", "sans"], bg: ["#0b0e14", "rgb(11, 14, 20)"] },
      { stored: { theme: "light", font: 7 }, html: ["light", "sans"], bg: ["#f6f8fa", "rgb(246, 248, 250)"] },
      { stored: { theme: ["light"], font: "mono" }, html: ["dark", "mono"], bg: ["#0b0e14", "rgb(11, 14, 20)"] },
    ];
    for (const c of cases) {
      await page.evaluate((t) => localStorage.setItem("zelkora.settings", t), JSON.stringify(c.stored));
      await page.reload();
      await page.locator(".sidebar").waitFor();
      await expect.poll(html, { message: JSON.stringify(c.stored) }).toEqual(c.html);
      expect(await colours(), JSON.stringify(c.stored)).toEqual([...c.bg, true]);
    }
  });
});

describe("loading the page", () => {
  it("asks for nothing that is not there", async () => {
    const failed: string[] = [];
    const u = await world.fresh("loads", {}, async (page) => {
      page.on("console", (m) => {
        if (m.type() === "error") failed.push(`console: ${m.text()} ${m.location().url}`);
      });
      page.on("response", (r) => {
        if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
      });
      // A reload cuts short the bridge requests in flight; those are no missing resources.
      page.on("requestfailed", (r) => {
        if (r.failure()?.errorText !== "net::ERR_ABORTED") failed.push(`failed ${r.url()} ${r.failure()?.errorText}`);
      });
    });
    const { page } = u;
    await page.getByPlaceholder("e.g. alex").fill("loads");
    await page.getByRole("button", { name: "Generate identity & continue" }).click();
    await page.locator(".sidebar").waitFor();
    await page.reload();
    await page.locator(".sidebar").waitFor();
    await page.waitForTimeout(1_000);
    expect(failed).toEqual([]);
  });

  it("keeps a view the user picks right after the load when the first conversation list answers later", async () => {
    const a = await world.user("Early");
    const b = await world.user("Peer");
    await connect(a, b);
    await until(async () => ((await row(a, "Peer").count()) === 1 ? true : undefined), 45_000);
    const { page } = a;
    // Without a click, the newest chat opens once the list has answered.
    await page.reload();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("Peer");

    for (const pick of ["Settings", "+ New"]) {
      // The first list read answers only after the user has clicked.
      let letGo: () => void = () => {};
      const held = new Promise<void>((r) => (letGo = r));
      let listed = 0;
      await page.route("**/__bridge", async (r) => {
        if (JSON.parse(r.request().postData() ?? "{}").cmd === "list_conversations" && listed++ === 0) await held;
        await r.continue();
      });
      await page.reload();
      await page.locator(".sidebar").waitFor();
      await page.getByRole("button", { name: pick, exact: true }).click();
      const shown = pick === "Settings" ? page.locator(".settings-header h2", { hasText: "Settings" }) : page.locator(".settings-header h2", { hasText: "New" });
      await shown.waitFor();
      letGo();
      await expect.poll(() => row(a, "Peer").count()).toBe(1);
      await page.waitForTimeout(500);
      expect(await shown.count(), pick).toBe(1);
      expect(await page.locator(".main-header .who").count(), pick).toBe(0);
      await page.unrouteAll({ behavior: "wait" });
    }
  });
});
