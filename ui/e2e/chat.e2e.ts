// Several users on one relay: invites, messages both ways with their delivery marks, unread
// counts, the sidebar's order and renaming, the degraded state and re-keying, the offline strip.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { command } from "./harness";
import { connect, conversations, row, World, type User } from "./world";

let world: World;
let alice: User;
let bob: User;
let carol: User;
let ab: { aId: string; bId: string };

beforeAll(async () => {
  world = await World.create();
  alice = await world.user("Alice");
  bob = await world.user("Bob");
  carol = await world.user("Carol");
  ab = await connect(alice, bob);
});
afterAll(async () => {
  await world?.dispose();
});

const LONG = { timeout: 45_000, interval: 300 };

async function send(page: Page, text: string) {
  const area = page.locator(".composer textarea");
  await area.fill(text);
  await area.press("Enter");
}

function bubbles(page: Page, side: "me" | "them") {
  return page.locator(`.messages .msg.${side} .bubble`);
}

async function open(user: User, name: string) {
  await row(user, name).click();
  await expect.poll(() => user.page.locator(".main-header .who").textContent()).toBe(name);
}

describe("a one-to-one conversation", () => {
  it("opens for both sides and carries messages both ways, sent then delivered", async () => {
    await expect.poll(() => row(alice, "Bob").count(), LONG).toBe(1);
    await expect.poll(() => row(bob, "Alice").count(), LONG).toBe(1);
    await open(alice, "Bob");
    expect(await alice.page.locator(".badge").textContent()).toBe("Unverified");
    expect(await alice.page.locator(".banner.unverified").textContent()).toContain("Encrypted, but not yet verified.");

    await send(alice.page, "  hello Bob  ");
    expect(await alice.page.locator(".composer textarea").inputValue()).toBe("");
    const mine = alice.page.locator(".messages .msg.me", { hasText: "hello Bob" });
    await expect.poll(() => mine.locator(".bubble").textContent()).toBe("hello Bob");
    expect(await mine.locator(".tick").textContent()).toBe("✓");
    expect(await mine.locator(".tick").getAttribute("title")).toBe("Sent");

    await open(bob, "Alice");
    const theirs = bob.page.locator(".messages .msg.them", { hasText: "hello Bob" });
    await expect.poll(() => theirs.count(), LONG).toBe(1);
    expect(await theirs.locator(".msg-sender").count()).toBe(0);
    await expect.poll(() => theirs.locator(".recv").count(), LONG).toBe(1);

    await expect.poll(() => mine.locator(".tick").textContent(), LONG).toBe("✓✓");
    expect(await mine.locator(".tick").getAttribute("title")).toBe("Delivered to recipient");

    // Shift+Enter breaks the line; Enter sends.
    const area = bob.page.locator(".composer textarea");
    await area.fill("");
    await area.type("line one");
    await area.press("Shift+Enter");
    await area.type("line two");
    expect(await area.inputValue()).toBe("line one\nline two");
    await area.press("Enter");
    const reply = bob.page.locator(".messages .msg.me", { hasText: "line one" });
    await expect.poll(() => reply.locator(".bubble").textContent()).toBe("line one\nline two");
    await expect.poll(() => reply.locator(".tick").textContent(), LONG).toBe("✓✓");
    await expect.poll(() => bubbles(alice.page, "them").last().textContent(), LONG).toBe("line one\nline two");

    // Blank text: Send stays disabled and Enter sends nothing.
    await area.fill("   ");
    expect(await bob.page.getByRole("button", { name: "Send", exact: true }).isDisabled()).toBe(true);
    const before = await bubbles(bob.page, "me").count();
    await area.press("Enter");
    await bob.page.waitForTimeout(300);
    expect(await bubbles(bob.page, "me").count()).toBe(before);
    expect(await area.inputValue()).toBe("   ");
    await area.fill("");
  });

  it("counts unread messages in the sidebar and marks them read when the chat is open", async () => {
    await bob.page.getByRole("button", { name: "+ New" }).click();
    for (const t of ["one", "two", "three"]) await send(alice.page, `unread ${t}`);
    const pill = row(bob, "Alice").locator(".pill");
    await expect.poll(() => pill.textContent(), LONG).toBe("3");
    expect(await pill.getAttribute("title")).toBe("3 unread messages");

    await row(bob, "Alice").click();
    await expect.poll(() => pill.count()).toBe(0);
    await expect.poll(async () => (await conversations(bob)).find((c) => c.id === ab.bId)?.unread).toBe(0);
    // While the chat shows, new messages are marked read by the poll loop.
    await send(alice.page, "while open");
    await expect.poll(() => bubbles(bob.page, "them").last().textContent(), LONG).toBe("while open");
    await bob.page.waitForTimeout(3_500);
    expect((await conversations(bob)).find((c) => c.id === ab.bId)?.unread).toBe(0);
    expect(await pill.count()).toBe(0);

    // One unread message: the singular tooltip.
    await bob.page.getByRole("button", { name: "+ New" }).click();
    await send(alice.page, "just one");
    await expect.poll(() => pill.textContent(), LONG).toBe("1");
    expect(await pill.getAttribute("title")).toBe("1 unread message");
    await row(bob, "Alice").click();
  });

  it("orders the sidebar by the latest message and renames a one-to-one row in place", async () => {
    await connect(carol, bob);
    await expect.poll(() => row(bob, "Carol").count(), LONG).toBe(1);
    const names = () => bob.page.locator(".convo-list .convo-name").allTextContents();

    await open(carol, "Bob");
    await send(carol.page, "from Carol");
    // A new row already leads by its creation time: wait for the message itself, so that
    // Alice's message comes in a later poll than Carol's.
    await expect
      .poll(async () => (await conversations(bob)).find((c) => c.name === "Carol")?.lastPreview, LONG)
      .toBe("from Carol");
    await expect.poll(async () => (await names())[0], LONG).toBe("Carol");
    await send(alice.page, "from Alice");
    await expect.poll(async () => (await names())[0], LONG).toBe("Alice");
    expect(await names()).toEqual(["Alice", "Carol"]);

    // Escape leaves edit mode without renaming; blanks rename nothing.
    const renames = () => bob.sent.filter((c) => c === "rename_member").length;
    const rowBox = bob.page.locator(".dm-row", { has: row(bob, "Carol") });
    await rowBox.hover();
    await rowBox.locator(".channel-edit").click();
    const field = bob.page.locator(".channel-rename-input");
    expect(await field.inputValue()).toBe("Carol");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill("Nope");
    await field.press("Escape");
    expect(await field.count()).toBe(0);
    await bob.page.locator(".dm-row", { has: row(bob, "Carol") }).hover();
    await bob.page.locator(".dm-row", { has: row(bob, "Carol") }).locator(".channel-edit").click();
    await field.fill("   ");
    await field.press("Enter");
    await bob.page.waitForTimeout(300);
    expect(renames()).toBe(0);
    expect(await row(bob, "Carol").count()).toBe(1);

    await bob.page.locator(".dm-row", { has: row(bob, "Carol") }).hover();
    await bob.page.locator(".dm-row", { has: row(bob, "Carol") }).locator(".channel-edit").click();
    await field.fill("  Caro  ");
    await field.press("Enter");
    await expect.poll(() => row(bob, "Caro").count()).toBe(1);
    expect(renames()).toBe(1);
    expect(await names()).toEqual(["Alice", "Caro"]);
    expect((await conversations(bob)).map((c) => c.name)).toEqual(["Alice", "Caro"]);

    // Opening the page again shows the most recent conversation.
    await bob.page.getByRole("button", { name: "+ New" }).click();
    await bob.page.reload();
    await expect.poll(() => bob.page.locator(".main-header .who").textContent()).toBe("Alice");
    expect(await bob.page.locator(".convo.active .convo-name").textContent()).toBe("Alice");
  });

  it("shows the degraded banner and pauses the composer after a mismatch, until re-established", async () => {
    await open(alice, "Bob");
    // The verification view is another part of the page: the mismatch goes through the adapter.
    const trust = await command<string>(alice.page, "verify_safety_number", { id: ab.aId, matched: false });
    expect(["degraded", "rekey-required"]).toContain(trust);
    const page = alice.page;
    const banner = page.locator(".banner.degraded");
    await expect.poll(() => banner.count(), LONG).toBe(1);
    expect(await banner.locator("span").textContent()).toBe("Session degraded — sending is paused for safety.");
    // A frame of Bob's that arrives while the re-key is required moves the conversation on to
    // degraded: the badge shows whichever of the two non-sending states it is in by then.
    await expect
      .poll(async () => ["Degraded", "Re-key required"].includes((await page.locator(".badge").textContent()) ?? ""))
      .toBe(true);
    expect(await page.locator(".badge").getAttribute("class")).toBe("badge degraded");
    const area = page.locator(".composer textarea");
    expect(await area.isDisabled()).toBe(true);
    expect(await area.getAttribute("placeholder")).toBe("Sending paused — re-establish the session");
    expect(await page.getByRole("button", { name: "Send", exact: true }).isDisabled()).toBe(true);

    await banner.getByRole("button", { name: "Re-establish session →" }).click();
    await expect.poll(() => banner.count(), LONG).toBe(0);
    await expect.poll(() => area.isDisabled()).toBe(false);
    expect(await area.getAttribute("placeholder")).toBe("Message…");
    await send(page, "after the re-key");
    await open(bob, "Alice");
    await expect.poll(() => bubbles(bob.page, "them").last().textContent(), { timeout: 60_000, interval: 500 }).toBe(
      "after the re-key",
    );
  });

  it("shows spaces with their channels; the owner adds and renames channels in place", async () => {
    const page = carol.page;
    const space = await command<{ id: string }>(page, "create_space", { name: "Studio" });
    await command(page, "create_group", { name: "Crew", members: [] });
    const group = page.locator(".space-group", { hasText: "Studio" });
    await expect.poll(() => group.count(), LONG).toBe(1);
    expect(await group.locator(".space-name").textContent()).toBe("Studio");
    expect(await group.locator(".space-icon-btn").evaluateAll((b) => b.map((x) => x.getAttribute("title")))).toEqual([
      "Add a channel",
      "Studio settings",
    ]);
    // A group outside a space has no pencil.
    await expect.poll(() => row(carol, "Crew").count(), LONG).toBe(1);
    expect(await page.locator(".dm-row", { has: row(carol, "Crew") }).count()).toBe(0);

    const sent = () => carol.sent.filter((c) => c === "rename_channel").length;
    await group.getByTitle("Add a channel").click();
    const field = group.locator(".channel-rename-input");
    await expect.poll(() => field.count(), LONG).toBe(1);
    expect(await field.inputValue()).toBe("new-channel");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.press("Enter");
    await expect.poll(sent).toBe(1);
    await expect.poll(() => group.locator(".convo-name").allTextContents()).toEqual(["#new-channel"]);

    const channelRow = group.locator(".channel-row").first();
    await channelRow.hover();
    expect(await channelRow.locator(".channel-edit").getAttribute("title")).toBe("Rename #new-channel");
    await channelRow.locator(".channel-edit").click();
    await field.fill("ignored");
    await field.press("Escape");
    expect(await field.count()).toBe(0);
    expect(sent()).toBe(1);
    await channelRow.hover();
    await channelRow.locator(".channel-edit").click();
    await field.fill("  design  ");
    await field.press("Enter");
    await expect.poll(() => group.locator(".convo-name").allTextContents(), LONG).toEqual(["#design"]);
    expect(sent()).toBe(2);
    const channels = await command<Array<{ name: string }>>(page, "space_channels", { spaceId: space.id });
    expect(channels.map((c) => c.name)).toEqual(["design"]);

    // Folding hides the channels; the settings button opens the space's settings and no row stays lit.
    await group.locator(".space-chevron").click();
    expect(await group.locator(".space-channels").count()).toBe(0);
    await group.locator(".space-name").click();
    expect(await group.locator(".space-channels").count()).toBe(1);
    await group.locator(".convo").first().click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("design");
    expect(await page.locator(".convo.active").count()).toBe(1);
    await group.getByTitle("Studio settings").click();
    await expect.poll(() => page.locator(".convo.active").count()).toBe(0);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    expect(await page.locator(".sidebar-footer button").getAttribute("class")).toBe("ghost active");
  });

  it("shows a group's roster", async () => {
    const page = carol.page;
    await row(carol, "Crew").click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("Crew");
    const roster = page.locator(".who-sub-btn");
    expect(await roster.textContent()).toBe("just you ▾");
    expect(await roster.getAttribute("title")).toBe("Members");
    await roster.click();
    expect(await page.locator(".roster-pop-title").textContent()).toBe("1 members");
    expect(await page.locator(".roster-pop-row").allTextContents()).toEqual(["you"]);
    await roster.click();
    expect(await page.locator(".roster-pop").count()).toBe(0);
    // A group without members is degraded: sending is paused.
    expect(await page.locator(".badge").textContent()).toBe("Degraded");
    expect(await page.locator(".composer textarea").isDisabled()).toBe(true);
  });

  it("keeps a message that could not go out while the relay is down, and it goes out by itself once", async () => {
    const page = alice.page;
    await open(alice, "Bob");
    await world.relay.stop();
    const mine = page.locator(".messages .msg.me", { hasText: "kept while offline" });
    try {
      await send(page, "kept while offline");
      // The native side keeps the message, not delivered, and posts it again itself: the chat
      // shows it once and the composer stays empty, so that nobody sends it twice.
      await expect.poll(() => mine.count(), LONG).toBe(1);
      expect(await page.locator(".composer textarea").inputValue()).toBe("");
      expect(await mine.locator(".tick").textContent()).toBe("✓");
      // Reading still works.
      expect(await bubbles(page, "them").count()).toBeGreaterThan(0);
    } finally {
      await world.relay.restart();
    }
    await expect.poll(() => bubbles(bob.page, "them").last().textContent(), LONG).toBe("kept while offline");
    await expect.poll(() => mine.locator(".tick").textContent(), LONG).toBe("✓✓");
    expect(await mine.count()).toBe(1);
    expect(await bubbles(bob.page, "them").filter({ hasText: "kept while offline" }).count()).toBe(1);
  });

  // The relay client answers an unreachable relay with "nothing new", so a poll fails only when
  // the native side itself cannot be reached or fails: here its host goes away for a moment.
  it("raises the offline strip while polls fail and removes it after the next success", async () => {
    const page = alice.page;
    await open(alice, "Bob");
    const strip = page.locator(".offline-strip");
    expect(await strip.count()).toBe(0);
    await alice.host.stop();
    try {
      await expect.poll(() => strip.count(), LONG).toBe(1);
      expect(await strip.textContent()).toBe(
        "Can't reach the relay — retrying. You can still read your messages; anything you send will go out once you're back online.",
      );
      // What was read stays on screen.
      expect(await bubbles(page, "them").count()).toBeGreaterThan(0);
      expect(await page.locator(".main-header .who").textContent()).toBe("Bob");
    } finally {
      await alice.host.restart();
    }
    await expect.poll(() => strip.count(), { timeout: 60_000, interval: 500 }).toBe(0);
    await send(page, "back again");
    await expect.poll(() => bubbles(bob.page, "them").last().textContent(), LONG).toBe("back again");
  });
});
