// The settings page on the real native side: the profile name, theme and font (stored, applied
// to the right elements, kept across loads), the message sounds rendered offline and compared
// with their definition, the sound after a poll, the update check against a local update
// endpoint, the recovery and relay preferences, the backup alert, and the wipe.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  bandShare,
  centroid,
  energy,
  installRecordingAudio,
  meanSpectrum,
  NOISE_RUNS,
  peakFrequency,
  powerSpectrum,
  PRESETS,
  RATE,
  renderSound,
  soundCounts,
} from "./audio";
import { command } from "./harness";
import { shoot } from "./shots";
import { UpdateServer } from "./update-server";
import { connect, row, until, World, type User } from "./world";

let world: World;
let updates: UpdateServer;

beforeAll(async () => {
  world = await World.create();
  updates = await UpdateServer.start();
});
afterAll(async () => {
  await world?.dispose();
  await updates?.close();
});

const LONG = { timeout: 45_000, interval: 300 };

async function onboard(user: User): Promise<User> {
  await user.page.getByPlaceholder("e.g. alex").fill(user.name);
  await user.page.getByRole("button", { name: "Generate identity & continue" }).click();
  await user.page.locator(".sidebar").waitFor();
  return user;
}

async function openSettings(page: Page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.locator(".settings-header h2", { hasText: "Settings" }).waitFor();
}

function section(page: Page, label: string) {
  return page.locator(".settings-section", { has: page.locator(":scope > label", { hasText: label }) });
}

const stored = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("zelkora.settings") ?? "null") as Record<string, unknown> | null);

const computed = (page: Page, selector: string, property: string) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

describe("the settings page", () => {
  it("shows its sections in order, saves the name with Saved, and a blank name as me", async () => {
    const u = await world.user("Nora");
    const { page } = u;
    await openSettings(page);
    expect(await page.locator(".settings-section > label").allTextContents()).toEqual([
      "Profile name (local only, never sent)",
      "Theme",
      "Message font",
      "Message sound",
      "Devices",
      "Recovery",
      "Updates",
      "Relay URL (advanced)",
      "Danger zone",
    ]);
    expect(await page.locator(".sidebar-footer button").getAttribute("class")).toBe("ghost active");
    await expect.poll(() => page.locator(".settings-footer").textContent()).toBe("Zelkora v0.2.1");
    expect(await page.locator(".settings-footer .mono").textContent()).toBe("v0.2.1");
    expect(await section(page, "Devices").locator(".section-desc").textContent()).toBe(
      "Link your other devices (phone, laptop) to this account. Messages you send or receive sync across all of them.",
    );

    const field = page.getByPlaceholder("your name");
    await expect.poll(() => field.inputValue()).toBe("Nora");
    const save = section(page, "Profile name").locator("button");
    expect(await save.getAttribute("class")).toBe("primary");
    await field.fill("  Nora B  ");
    // "Saved" shows from the answer on, which comes after the click: the label cannot read
    // "Save" again sooner than its 1,500 ms after the click, however late the poll saw it.
    const clickedAt = Date.now();
    await save.click();
    await expect.poll(() => save.textContent()).toBe("Saved");
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "Nora B" });
    await expect.poll(() => page.locator(".sidebar-footer .muted").textContent()).toBe("Nora B");
    await expect.poll(() => save.textContent(), { timeout: 5_000, interval: 50 }).toBe("Save");
    expect(Date.now() - clickedAt).toBeGreaterThanOrEqual(1_450);

    await field.fill("   ");
    await field.press("Enter");
    await expect.poll(() => save.textContent()).toBe("Saved");
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "me" });
    expect(await field.inputValue()).toBe("   ");
    await expect.poll(() => page.locator(".sidebar-footer .muted").textContent()).toBe("me");

    // The backup alert, and the preferences nothing else reads: stored, kept across loads.
    await page.getByRole("button", { name: "Export identity backup" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("Not available yet");
    expect(await dialog.locator(".muted").textContent()).toBe("Identity backup/export isn't implemented yet. It's on the roadmap.");
    await shoot(page, "settings-backup-alert");
    await dialog.getByRole("button", { name: "OK" }).click();
    expect(await dialog.count()).toBe(0);

    const relay = section(page, "Relay URL").locator("input");
    expect(await relay.getAttribute("class")).toBe("mono");
    expect(await relay.evaluate((el) => getComputedStyle(el).fontFamily)).toMatch(/^"?Lucida Console"?, "Lucida Sans Typewriter"/);
    expect(await relay.inputValue()).toBe("localhost");
    await relay.fill("relay.example.org:8443");
    const check = section(page, "Recovery").locator("input[type=checkbox]");
    expect(await check.isChecked()).toBe(false);
    expect(await section(page, "Recovery").locator(".settings-check span").textContent()).toBe(
      "Auto-attempt re-establish when a session degrades",
    );
    await check.check();
    expect(await stored(page)).toMatchObject({ relayUrl: "relay.example.org:8443", autoRekey: true });
    await page.reload();
    await openSettings(page);
    expect(await section(page, "Relay URL").locator("input").inputValue()).toBe("relay.example.org:8443");
    expect(await section(page, "Recovery").locator("input[type=checkbox]").isChecked()).toBe(true);
    await shoot(page, "settings");
    await page.locator(".settings-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shoot(page, "settings-end");
  });

  it("stores theme and font, applies them to the right elements, and keeps them across loads", async () => {
    const ann = await world.user("Ann");
    const ben = await world.user("Ben");
    await connect(ann, ben);
    const { page } = ann;
    await expect.poll(() => row(ann, "Ben").count(), LONG).toBe(1);
    await row(ann, "Ben").click();
    await page.locator(".composer textarea").fill("hello in any font");
    await page.locator(".composer textarea").press("Enter");
    await page.locator(".msg.me .bubble").first().waitFor();
    await page.locator(".composer textarea").fill("a draft");

    const html = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.font]);
    const sans = /^"?Inter"?, "Segoe UI"/;
    const mono = /^"?Lucida Console"?, "Lucida Sans Typewriter"/;
    const fonts = async () => ({
      body: await computed(page, "body", "font-family"),
      button: await computed(page, ".sidebar-footer button", "font-family"),
      convo: await computed(page, ".convo-name", "font-family"),
      bubble: await computed(page, ".msg.me .bubble", "font-family"),
      composer: await computed(page, ".composer textarea", "font-family"),
    });
    expect(await html()).toEqual(["dark", "sans"]);
    for (const v of Object.values(await fonts())) expect(v).toMatch(sans);

    await openSettings(page);
    const theme = section(page, "Theme").locator("button");
    expect(await theme.allTextContents()).toEqual(["Dark", "Light"]);
    expect(await theme.evaluateAll((bs) => bs.map((b) => b.className))).toEqual(["primary", ""]);
    await theme.filter({ hasText: "Light" }).click();
    expect(await html()).toEqual(["light", "sans"]);
    expect(await theme.evaluateAll((bs) => bs.map((b) => b.className))).toEqual(["", "primary"]);
    expect(await computed(page, "body", "background-color")).toBe("rgb(246, 248, 250)");
    expect(await computed(page, ".settings-header", "background-color")).toBe("rgb(255, 255, 255)");
    expect(await computed(page, ".sidebar", "background-color")).toBe("rgb(255, 255, 255)");
    expect(await computed(page, "body", "color")).toBe("rgb(31, 39, 51)");

    const font = section(page, "Message font").locator("button");
    expect(await font.allTextContents()).toEqual(["Readable (sans)", "Typewriter (mono)"]);
    await font.filter({ hasText: "Typewriter (mono)" }).click();
    expect(await html()).toEqual(["light", "mono"]);
    expect(await font.evaluateAll((bs) => bs.map((b) => b.className))).toEqual(["", "primary"]);
    // Inputs take the message font; labels and buttons keep the interface font.
    expect(await computed(page, ".settings-section input[placeholder='your name']", "font-family")).toMatch(mono);
    expect(await computed(page, ".settings-section button", "font-family")).toMatch(sans);
    expect(await computed(page, ".settings-section > label", "font-family")).toMatch(sans);
    expect(await stored(page)).toEqual({ theme: "light", font: "mono", relayUrl: "localhost", autoRekey: false, notifSound: "splat1" });

    await page.reload();
    await page.locator(".sidebar").waitFor();
    await expect.poll(html).toEqual(["light", "mono"]);
    await row(ann, "Ben").click();
    await page.locator(".msg.me .bubble").first().waitFor();
    const after = await fonts();
    expect(after.bubble).toMatch(mono);
    expect(after.composer).toMatch(mono);
    expect(after.body).toMatch(sans);
    expect(after.button).toMatch(sans);
    expect(after.convo).toMatch(sans);
    await openSettings(page);
    expect(await section(page, "Theme").locator("button.primary").textContent()).toBe("Light");
    expect(await section(page, "Message font").locator("button.primary").textContent()).toBe("Typewriter (mono)");

    // Back to dark: the dark tokens return at once.
    await section(page, "Theme").locator("button", { hasText: "Dark" }).click();
    expect(await computed(page, "body", "background-color")).toBe("rgb(11, 14, 20)");
    expect(await computed(page, ".settings-header", "background-color")).toBe("rgb(17, 21, 29)");
    await section(page, "Message font").locator("button", { hasText: "Readable (sans)" }).click();
    expect(await stored(page)).toMatchObject({ theme: "dark", font: "sans" });
  });
});

describe("message sounds", () => {
  let sid: User;
  let sue: User;
  let sueSide = "";

  beforeAll(async () => {
    sid = await onboard(await world.fresh("Sid", {}, installRecordingAudio));
    sue = await world.user("Sue");
    ({ bId: sueSide } = await connect(sid, sue));
    await until(async () => ((await row(sid, "Sue").count()) === 1 ? true : undefined), 45_000);
  });

  async function freshPage(page: Page) {
    await page.reload();
    await page.locator(".sidebar").waitFor();
    await openSettings(page);
  }

  const cases = Object.entries(PRESETS).map(([id, p]) => ({ id, p, label: { splat1: "Splat 1 — wet", splat2: "Splat 2 — thick", splat3: "Splat 3 — light" }[id]! }));

  it.each(cases)("$id renders as defined: length, filter, thud and where its energy lies", async ({ id, p, label }) => {
    const { page } = sid;
    await freshPage(page);
    const buttons = section(page, "Message sound").locator("button");
    expect(await buttons.allTextContents()).toEqual(["Splat 1 — wet", "Splat 2 — thick", "Splat 3 — light", "Off"]);
    await buttons.filter({ hasText: label }).click();
    expect(await buttons.filter({ hasText: label }).getAttribute("class")).toBe("primary");
    expect((await stored(page))?.notifSound).toBe(id);
    expect(await soundCounts(page)).toMatchObject({ contexts: 1, buffers: 1, oscillators: 1 });

    const r = await renderSound(page, p);
    const d = p.duration;
    // One noise buffer of sample rate × duration frames, uniform in [-1, 1).
    expect(r.noise.length).toBe(Math.max(1, Math.floor(RATE * d)));
    expect(Math.min(...r.noise)).toBeGreaterThanOrEqual(-1);
    expect(Math.max(...r.noise)).toBeLessThan(1);
    expect(Math.min(...r.noise)).toBeLessThan(-0.95);
    expect(Math.max(...r.noise)).toBeGreaterThan(0.95);
    const mean = r.noise.reduce((a, b) => a + b, 0) / r.noise.length;
    expect(Math.abs(mean)).toBeLessThan(0.05);
    expect(energy(r.noise) / r.noise.length).toBeGreaterThan(0.3);
    expect(energy(r.noise) / r.noise.length).toBeLessThan(0.37);
    expect(r.gains).toBe(2);
    expect(r.filter.type).toBe(p.filterType);
    expect(r.filter.q).toBeCloseTo(p.q, 5);
    expect(r.filter.frequencyAfter).toBeCloseTo(Math.max(p.freqEnd, 40), 0);
    expect(r.oscillator.type).toBe("sine");
    expect(r.oscillator.frequencyAfter).toBeCloseTo(Math.max(0.6 * p.thudFreq, 30), 0);

    // The page's rendering is the reference's, sample for sample.
    let worst = 0;
    for (let i = 0; i < r.out.length; i++) worst = Math.max(worst, Math.abs(r.out[i] - r.reference[i]));
    expect(worst).toBeLessThan(1e-6);

    // Length: it starts at once, is heard for its duration, and both sources stop 20 ms after.
    const total = energy(r.out);
    const at = (s: number) => Math.round(s * RATE);
    expect(energy(r.out, 0, at(0.01)) / total).toBeGreaterThan(0.1);
    expect(energy(r.out, 0, at(d)) / total).toBeGreaterThan(0.999);
    expect(energy(r.out, at(d + 0.02) + 1) / total).toBeLessThan(1e-7);
    // The thud falls silent (to a gain of 0.001) at 0.8 × duration.
    const peak = (x: number[], from: number, to: number) => Math.max(...x.slice(from, to).map(Math.abs));
    expect(peak(r.referenceThud, 0, at(0.02))).toBeGreaterThan(0.8 * p.thudGain);
    expect(peak(r.referenceThud, 0, at(0.02))).toBeLessThanOrEqual(p.thudGain);
    expect(peak(r.referenceThud, at(0.8 * d) + 1, r.out.length)).toBeLessThan(0.00105);
    let last = 0;
    for (let i = 0; i < r.referenceThud.length; i++) if (r.referenceThud[i] !== 0) last = i;
    expect(Math.abs(last - at(d + 0.02))).toBeLessThanOrEqual(128);

    // The thud: a sine falling from thudFreq towards 0.6 × thudFreq.
    const n = 32_768;
    const thud = powerSpectrum(r.referenceThud, 0, n);
    const strongest = peakFrequency(thud, n, 10, 1_000);
    expect(strongest).toBeGreaterThan(0.6 * p.thudFreq - 3);
    expect(strongest).toBeLessThan(p.thudFreq + 3);

    // The noise: where the filter puts its energy, and which way the sweep goes, over the page's
    // noise and fresh buffers of it.
    const runs = [r.referenceNoise, ...r.noiseRuns];
    expect(r.noiseRuns).toHaveLength(NOISE_RUNS);
    const noise = meanSpectrum(runs, 0, n);
    const early = meanSpectrum(runs, 0, 2_048, true);
    const late = meanSpectrum(runs, at(d) - 2_048, 2_048, true);
    if (p.filterType === "lowpass") {
      // A second-order low-pass that starts at freqStart: little above it, almost nothing an
      // octave higher, and the cutoff falls.
      expect(bandShare(noise, n, 0, p.freqStart)).toBeGreaterThan(0.8);
      expect(bandShare(noise, n, 2 * p.freqStart, RATE / 2)).toBeLessThan(0.03);
      expect(centroid(late, 2_048, 40, 12_000)).toBeLessThan(centroid(early, 2_048, 40, 12_000) / 2);
    } else if (p.filterType === "bandpass") {
      // A narrow band-pass sweeping down from freqStart to freqEnd: most energy inside the
      // sweep, its centre within it, and lower at the end than at the start.
      expect(bandShare(noise, n, 0.7 * p.freqEnd, 1.3 * p.freqStart)).toBeGreaterThan(0.65);
      const c = centroid(noise, n, 40, 4_000);
      expect(c).toBeGreaterThan(p.freqEnd);
      expect(c).toBeLessThan(1.3 * p.freqStart);
      expect(centroid(late, 2_048, 40, 4_000)).toBeLessThan(centroid(early, 2_048, 40, 4_000));
    } else {
      // A high-pass rising from freqStart: nearly everything above it, less and less below.
      expect(bandShare(noise, n, p.freqStart, RATE / 2)).toBeGreaterThan(0.95);
      expect(bandShare(late, 2_048, 0, p.freqStart)).toBeLessThan(bandShare(early, 2_048, 0, p.freqStart));
    }
  });

  // Holds Sid's polls while asked to, passing on what the native side answers.
  async function holdPolls(page: Page) {
    const answers: number[] = [];
    let holding = false;
    let waiting = false;
    let release: () => void = () => {};
    let gate = Promise.resolve();
    await page.route("**/__bridge", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.cmd !== "poll") return route.continue();
      if (holding) {
        waiting = true;
        await gate;
        waiting = false;
      }
      const response = await route.fetch();
      const parsed = JSON.parse(await response.text());
      if (parsed.ok) answers.push(Number(parsed.value));
      await route.fulfill({ response });
    });
    return {
      answers,
      waiting: () => waiting,
      hold() {
        holding = true;
        gate = new Promise((r) => (release = r));
      },
      release() {
        holding = false;
        release();
      },
    };
  }

  it("plays once for a poll with new items, never with Off or a value that names no preset", async () => {
    const { page } = sid;
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const polls = await holdPolls(page);
    // Sue's messages all wait in the relay for one poll of Sid's, which is held meanwhile.
    const deliver = async (texts: string[]) => {
      polls.hold();
      await expect.poll(polls.waiting, LONG).toBe(true);
      const before = polls.answers.length;
      for (const text of texts) await command(sue.page, "send_message", { id: sueSide, text });
      polls.release();
      await expect.poll(() => polls.answers.length, LONG).toBeGreaterThan(before + 1);
      return polls.answers.slice(before);
    };

    // "Off": stored as none, plays nothing now or after a poll.
    await freshPage(page);
    await section(page, "Message sound").locator("button", { hasText: "Off" }).click();
    expect((await stored(page))?.notifSound).toBe("none");
    expect(await section(page, "Message sound").locator("button.primary").textContent()).toBe("Off");
    expect((await soundCounts(page)).buffers).toBe(0);
    const off = await deliver(["one", "two", "three"]);
    expect(off.some((a) => a >= 3)).toBe(true);
    expect((await soundCounts(page)).buffers).toBe(0);

    // A preset: exactly one sound for the poll that brought three items, none for empty polls.
    await section(page, "Message sound").locator("button", { hasText: "Splat 2 — thick" }).click();
    expect((await soundCounts(page)).buffers).toBe(1);
    const on = await deliver(["four", "five", "six"]);
    expect(on.filter((a) => a > 0)).toHaveLength(1);
    expect(on.find((a) => a > 0)).toBeGreaterThanOrEqual(3);
    expect((await soundCounts(page)).buffers).toBe(2);
    expect((await soundCounts(page)).oscillators).toBe(2);

    // A stored value that names no preset: nothing plays and nothing fails.
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem("zelkora.settings") ?? "{}");
      localStorage.setItem("zelkora.settings", JSON.stringify({ ...s, notifSound: "splat9" }));
    });
    await page.reload();
    await page.locator(".sidebar").waitFor();
    // The first pointer press readies the audio output, once.
    expect(await soundCounts(page)).toMatchObject({ contexts: 0, resumes: 0 });
    await page.mouse.click(600, 300);
    expect(await soundCounts(page)).toMatchObject({ contexts: 1, resumes: 1 });
    await page.mouse.click(600, 300);
    expect(await soundCounts(page)).toMatchObject({ contexts: 1, resumes: 1 });
    const odd = await deliver(["seven"]);
    expect(odd.some((a) => a > 0)).toBe(true);
    expect((await soundCounts(page)).buffers).toBe(0);
    expect(errors).toEqual([]);
    await page.unroute("**/__bridge");
  });
});

describe("update check", () => {
  let u: User;

  beforeAll(async () => {
    updates.set("/latest.json", { status: 200, body: updates.release("0.1.0", "An old one.") });
    u = await world.user("Uma", { update: updates.hostOptions() });
  });

  const button = (page: Page) => section(page, "Updates").locator("button");

  const cases: Array<{ what: string; route: () => { status: number; body: string }; title: string; body: string }> = [
    { what: "an older release", route: () => ({ status: 200, body: updates.release("0.1.0", "Old.") }), title: "You're up to date", body: "Zelkora v0.2.1 is the latest version." },
    { what: "the running release", route: () => ({ status: 200, body: updates.release("0.2.1", "Same.") }), title: "You're up to date", body: "Zelkora v0.2.1 is the latest version." },
    { what: "a server error", route: () => ({ status: 500, body: "{}" }), title: "Couldn't check for updates", body: "Zelkora couldn't find out whether a newer version exists. Try again later." },
    { what: "a manifest that does not parse", route: () => ({ status: 200, body: '{"version":' }), title: "Couldn't check for updates", body: "Zelkora couldn't find out whether a newer version exists. Try again later." },
    { what: "no manifest", route: () => ({ status: 404, body: "" }), title: "Couldn't check for updates", body: "Zelkora couldn't find out whether a newer version exists. Try again later." },
  ];

  it.each(cases)("$what: $title", async ({ route, title, body }) => {
    const { page } = u;
    updates.set("/latest.json", route());
    await openSettings(page);
    await button(page).click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.locator("h3").textContent()).toBe(title);
    expect(await dialog.locator(".muted").textContent()).toBe(body);
    expect(await button(page).textContent()).toBe("Check for updates");
    expect(await button(page).isEnabled()).toBe(true);
    await dialog.getByRole("button", { name: "OK" }).click();
    expect(await dialog.count()).toBe(0);
  });

  it("says it cannot check when the update server is unreachable", async () => {
    // A host whose endpoint is a closed loopback port.
    const gone = await world.user("Gus", { update: { ...updates.hostOptions(), endpoint: "https://localhost:1/latest.json" } });
    await openSettings(gone.page);
    await button(gone.page).click();
    await expect.poll(() => gone.page.getByRole("dialog").locator("h3").textContent()).toBe("Couldn't check for updates");
    await shoot(gone.page, "settings-update-failed");
  });

  it("shows Checking… while the check runs, then the offer; Later drops it and a new check offers it again", async () => {
    const { page } = u;
    let release: () => void = () => {};
    const hold = new Promise<void>((r) => (release = r));
    updates.set("/latest.json", { status: 200, body: updates.release("0.3.0", "Faster start."), hold });
    await openSettings(page);
    await button(page).click();
    await expect.poll(() => button(page).textContent()).toBe("Checking…");
    expect(await button(page).isDisabled()).toBe(true);
    release();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Update available — v0.3.0");
    expect(await dialog.locator(".muted").textContent()).toBe("Faster start.");
    expect(await dialog.locator("button").allTextContents()).toEqual(["Later", "Install & restart"]);
    expect(await button(page).textContent()).toBe("Check for updates");
    await shoot(page, "settings-update-offer");
    await dialog.getByRole("button", { name: "Later" }).click();
    expect(await dialog.count()).toBe(0);

    updates.set("/latest.json", { status: 200, body: updates.release("0.3.0", "") });
    await button(page).click();
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Update available — v0.3.0");
    expect(await dialog.locator(".muted").textContent()).toBe("A new version of Zelkora is ready to install.");

    // The page host is no self-updating install: the install fails, and the installing dialog
    // gives way to one that says so. The install is one download-and-install step and nothing
    // more.
    let letGo: () => void = () => {};
    const installHeld = new Promise<void>((r) => (letGo = r));
    await page.route("**/__bridge", async (r) => {
      const cmd = JSON.parse(r.request().postData() ?? "{}").cmd;
      if (cmd === "updater:download_and_install") await installHeld;
      await r.continue();
    });
    const before = u.sent.length;
    await dialog.getByRole("button", { name: "Install & restart" }).click();
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Installing v0.3.0…");
    expect(await dialog.locator(".muted").textContent()).toBe("Downloading and installing the update. Zelkora will restart automatically.");
    await shoot(page, "settings-installing");
    await dialog.getByRole("button", { name: "OK" }).click();
    await page.mouse.click(5, 5);
    expect(await dialog.locator("h3").textContent()).toBe("Installing v0.3.0…");
    letGo();
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Couldn't install the update");
    expect(await dialog.locator(".muted").textContent()).toBe(
      "The update could not be downloaded or installed. Zelkora keeps running this version; try again later.",
    );
    await dialog.getByRole("button", { name: "OK" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await page.unroute("**/__bridge");
    const sent = u.sent.slice(before).filter((c) => c.startsWith("updater:") || c.startsWith("process:"));
    expect(sent).toEqual(["updater:download_and_install"]);
    expect(await button(page).textContent()).toBe("Check for updates");
  });

  it("offers a newer release at start, over the application", async () => {
    updates.set("/latest.json", { status: 200, body: updates.release("0.4.0", "At start.") });
    await u.page.reload();
    const dialog = u.page.getByRole("dialog");
    await expect.poll(() => dialog.locator("h3").textContent()).toBe("Update available — v0.4.0");
    expect(await u.page.locator(".sidebar").count()).toBe(1);
    await dialog.getByRole("button", { name: "Later" }).click();
    expect(updates.requests.get("/latest.json")).toBeGreaterThan(5);
  });
});

describe("the danger zone", () => {
  it("asks first, wipes everything and returns to onboarding; the page's own settings stay", async () => {
    const u = await world.user("Wes");
    const { page } = u;
    await openSettings(page);
    await section(page, "Theme").locator("button", { hasText: "Light" }).click();
    const danger = section(page, "Danger zone");
    expect(await danger.locator(":scope > label").evaluate((el) => getComputedStyle(el).color)).toBe("rgb(194, 59, 59)");
    const wipeButton = danger.locator("button", { hasText: "Delete everything & reset" });
    // The border eases over 0.12 s after the theme change, so it is read once it has settled.
    await expect
      .poll(() => wipeButton.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).borderColor]))
      .toEqual(["rgb(194, 59, 59)", "rgb(194, 59, 59)"]);

    await wipeButton.click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("Delete everything?");
    expect(await dialog.locator(".muted").textContent()).toBe(
      "This wipes your identity, all conversations, and message history on this device. This cannot be undone, and you'll need a fresh invite to talk to anyone again.",
    );
    expect(await dialog.locator(".muted b").textContent()).toBe(" This cannot be undone");
    expect(await dialog.locator("button").allTextContents()).toEqual(["Cancel", "Delete everything"]);
    await shoot(page, "settings-wipe-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await dialog.count()).toBe(0);
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "Wes" });

    await wipeButton.click();
    const navigated = page.waitForEvent("framenavigated");
    await dialog.getByRole("button", { name: "Delete everything" }).click();
    await navigated;
    await page.getByPlaceholder("e.g. alex").waitFor();
    expect(await page.locator(".sidebar").count()).toBe(0);
    expect(await command(page, "get_profile")).toEqual({ ready: false, nickname: "" });
    expect(u.sent.filter((c) => c === "wipe_everything")).toHaveLength(1);
    expect((await stored(page))?.theme).toBe("light");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    expect(await page.evaluate(() => localStorage.getItem("zelkora.version"))).toBe("0.2.1");

    // A fresh identity can be made again.
    await page.getByPlaceholder("e.g. alex").fill("Wes again");
    await page.getByRole("button", { name: "Generate identity & continue" }).click();
    await page.locator(".sidebar").waitFor();
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "Wes again" });
  });

  it("a failed wipe closes the dialog and reloads nothing", async () => {
    const u = await world.user("Val");
    const { page } = u;
    await openSettings(page);
    await page.route("**/__bridge", async (route) => {
      if (JSON.parse(route.request().postData() ?? "{}").cmd === "wipe_everything") {
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "store backend error: disk I/O error" }) });
        return;
      }
      await route.continue();
    });
    let navigations = 0;
    page.on("framenavigated", () => navigations++);
    await section(page, "Danger zone").locator("button", { hasText: "Delete everything & reset" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete everything" }).click();
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.waitForTimeout(800);
    expect(navigations).toBe(0);
    expect(await page.locator(".settings-header h2").textContent()).toBe("Settings");
    expect(await command(page, "get_profile")).toEqual({ ready: true, nickname: "Val" });
    await page.unroute("**/__bridge");
  });
});
