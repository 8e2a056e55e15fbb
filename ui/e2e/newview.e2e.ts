// The New view against the real native side, several users on one relay: one-to-one invites with
// their pills, copy and QR, cancelling, the chip box, a group from chips whose tickets go out in
// chat and are joined from the invite cards, the one-name-two-people case, spaces with their first
// channel and tickets, and redeeming a pasted link.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { command } from "./harness";
import { clipboard, grantClipboard, readQr, shoot } from "./shots";
import { connect, conversations, row, until, World, type User } from "./world";
import type { ConversationDto, InviteDto } from "../src/types";

const LONG = { timeout: 45_000, interval: 300 };

let world: World;
let alice: User;
let bob: User;
let carol: User;

beforeAll(async () => {
  world = await World.create();
  alice = await world.user("Alice");
  bob = await world.user("Bob");
  carol = await world.user("Carol");
  for (const u of [alice, bob, carol]) await grantClipboard(u.page);
});
afterAll(async () => {
  await world?.dispose();
});

const count = (u: User, cmd: string) => u.sent.filter((c) => c === cmd).length;

function tab(page: Page, name: string) {
  return page.locator(".tabs .tab", { hasText: name });
}

function chipInput(page: Page) {
  return page.getByLabel("Who is this for? (local notes — add one or many)", { exact: true });
}

function openInvites(page: Page) {
  return page.locator(".field", { has: page.locator("label", { hasText: /^Open invites/ }) }).locator(".invite-item");
}

function tickets(page: Page) {
  return page.locator(".field", { has: page.locator("label", { hasText: / created — hand each ticket/ }) }).locator(".invite-item");
}

function buttons(item: Locator) {
  return item.locator("button").allTextContents();
}

// A fresh New view, which reads the conversation list once when it opens.
async function reopenNew(u: User) {
  await u.page.getByRole("button", { name: "Settings", exact: true }).click();
  await u.page.getByRole("button", { name: "+ New", exact: true }).click();
  await u.page.locator(".settings-header h2", { hasText: "New" }).waitFor();
}

// The QR code the open QR dialog shows, once generated.
async function qrText(page: Page, title: string): Promise<string | null> {
  const dialog = page.getByRole("dialog");
  expect(await dialog.locator("h3").textContent()).toBe(title);
  const img = dialog.getByAltText("invite QR code");
  await img.waitFor();
  const qr = readQr((await img.getAttribute("src"))!);
  expect([qr.width, qr.height]).toEqual([300, 300]);
  expect(qr.colours).toEqual(["#0b0e14ff", "#ffffffff"]);
  return qr.text;
}

describe("the New view", () => {
  it("makes an invite with its pills, copies it, shows it as a QR code, and the pasted link opens the conversation", async () => {
    const page = alice.page;
    // No conversation yet: the root shows the New view.
    expect(await page.locator(".settings-header h2").textContent()).toBe("New");
    expect(await page.locator(".tabs .tab").allTextContents()).toEqual(["Invite someone", "New space", "Enter an invite"]);
    expect(await tab(page, "Invite someone").getAttribute("class")).toBe("tab active");
    expect(await page.getByText("Open invites (0)").count()).toBe(1);
    expect(await page.getByText("None yet.").count()).toBe(1);
    expect(await chipInput(page).getAttribute("placeholder")).toBe("e.g. dave");
    expect(await page.locator(".new-hint").textContent()).toBe("Single-use · expires in 14 days. Send the link out-of-band.");

    // One name typed without Enter: one invite labelled with it.
    await chipInput(page).fill("  Bob ");
    await page.getByRole("button", { name: "Create invite" }).click();
    const items = openInvites(page);
    await expect.poll(() => items.count()).toBe(1);
    expect(await chipInput(page).inputValue()).toBe("");
    expect(await page.getByText("Open invites (1)").count()).toBe(1);
    const item = items.first();
    expect(await item.locator("b").textContent()).toBe("Bob");
    expect(await item.locator(".pill").allTextContents()).toEqual(["14d left", "pending"]);
    const link = (await item.locator(".invite-code").textContent())!;
    const [listed] = await command<InviteDto[]>(page, "list_invites");
    expect(link).toBe(listed.link);
    expect(link).toMatch(/^zelk:\/\/invite\//);
    expect(await buttons(item)).toEqual(["Copy", "QR", "✕"]);
    expect(await item.getByRole("button", { name: "QR" }).getAttribute("title")).toBe("Show QR code");
    expect(await item.locator("button.ghost").getAttribute("title")).toBe("Cancel invite");

    await item.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => item.locator("button").first().textContent()).toBe("Copied");
    expect(await clipboard(page)).toBe(link);
    await expect.poll(() => item.locator("button").first().textContent(), { timeout: 5_000, interval: 100 }).toBe("Copy");

    await shoot(page, "new-invite");
    await item.getByRole("button", { name: "QR" }).click();
    expect(await qrText(page, "Invite QR code")).toBe(link);
    expect(await page.getByRole("dialog").locator("p").textContent()).toBe(
      "Have your friend scan this to grab the invite, or just send them the link. Single-use — it works once.",
    );
    await shoot(page, "qr-invite");
    await page.getByRole("dialog").getByRole("button", { name: "Done" }).click();
    expect(await page.getByRole("dialog").count()).toBe(0);
    // A click beside the box closes it too.
    await item.getByRole("button", { name: "QR" }).click();
    await page.getByRole("dialog").waitFor();
    await page.mouse.click(10, 10);
    expect(await page.getByRole("dialog").count()).toBe(0);
    // A generator that fails leaves "Generating…" in place of the image.
    await page.evaluate(() => {
      const proto = HTMLCanvasElement.prototype as unknown as { toDataURL: unknown; realToDataURL?: unknown };
      proto.realToDataURL = proto.toDataURL;
      proto.toDataURL = () => {
        throw new Error("no image");
      };
    });
    try {
      await item.getByRole("button", { name: "QR" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      await page.waitForTimeout(500);
      expect(await dialog.locator(".qr-pending").textContent()).toBe("Generating…");
      expect(await dialog.getByAltText("invite QR code").count()).toBe(0);
      await dialog.getByRole("button", { name: "Done" }).click();
      expect(await dialog.count()).toBe(0);
    } finally {
      await page.evaluate(() => {
        const proto = HTMLCanvasElement.prototype as unknown as { toDataURL: unknown; realToDataURL?: unknown };
        proto.toDataURL = proto.realToDataURL;
      });
    }

    // Bob pastes it. A blank link sends nothing; a link that is not one leaves the fields as typed.
    const b = bob.page;
    await tab(b, "Enter an invite").click();
    expect(await b.getByLabel("Paste the invite link you were given").getAttribute("placeholder")).toBe("zelk://invite/…");
    expect(await b.getByLabel("Paste the invite link you were given").getAttribute("class")).toBe("mono");
    expect(await b.getByLabel("Paste the invite link you were given").evaluate((el) => getComputedStyle(el).fontFamily)).toMatch(
      /monospace$/,
    );
    expect(await b.getByLabel("Name this contact (local note)").getAttribute("placeholder")).toBe("e.g. alice");
    expect(await b.locator(".new-hint").textContent()).toBe(
      "You'll start encrypted but unverified — compare the safety number afterward to verify their identity.",
    );
    expect(await b.locator(".new-hint em").textContent()).toBe("encrypted but unverified");
    await b.getByLabel("Paste the invite link you were given").fill("   ");
    await b.getByRole("button", { name: "Redeem & start conversation" }).click();
    await b.waitForTimeout(300);
    expect(count(bob, "redeem_invite")).toBe(0);
    await b.getByLabel("Paste the invite link you were given").fill("zelk://invite/not-a-link");
    await b.getByLabel("Name this contact (local note)").fill("Alice");
    await b.getByRole("button", { name: "Redeem & start conversation" }).click();
    await expect.poll(() => count(bob, "redeem_invite")).toBe(1);
    await b.waitForTimeout(300);
    expect(await b.getByLabel("Paste the invite link you were given").inputValue()).toBe("zelk://invite/not-a-link");
    expect(await tab(b, "Enter an invite").getAttribute("class")).toBe("tab active");
    await shoot(b, "new-redeem");

    await b.getByLabel("Paste the invite link you were given").fill(`  ${await clipboard(page)}  `);
    await b.getByLabel("Name this contact (local note)").fill("  Alice ");
    await b.getByRole("button", { name: "Redeem & start conversation" }).click();
    await expect.poll(() => b.locator(".main-header .who").textContent()).toBe("Alice");
    const opened = (await conversations(bob)).find((c) => c.name === "Alice");
    expect(opened?.isGroup).toBe(false);
    expect(await b.locator(".convo.active .convo-name").textContent()).toBe("Alice");
    // Alice's side fills when the first contact arrives.
    await expect.poll(() => row(alice, "Bob").count(), LONG).toBe(1);
    // The list is not re-read by itself: the redeemed invite stays until the next change.
    expect(await items.count()).toBe(1);
  });

  it("makes an invite labelled friend when no name is given, and cancels one at once", async () => {
    const page = alice.page;
    await page.getByRole("button", { name: "Create invite" }).click();
    const items = openInvites(page);
    // The Bob invite was accepted meanwhile and leaves the list at this re-read.
    await expect.poll(() => items.locator("b").allTextContents()).toEqual(["friend"]);
    await chipInput(page).fill("Zed");
    await page.getByRole("button", { name: "Create invite" }).click();
    await expect.poll(() => items.count()).toBe(2);
    const zed = items.filter({ hasText: "Zed" });
    const zedId = (await command<InviteDto[]>(page, "list_invites")).find((i) => i.label === "Zed")!.id;
    await zed.getByTitle("Cancel invite").click();
    await expect.poll(() => items.locator("b").allTextContents()).toEqual(["friend"]);
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect((await command<InviteDto[]>(page, "list_invites")).map((i) => i.id)).not.toContain(zedId);
    expect(await page.getByText("Open invites (1)").count()).toBe(1);
  });

  it("commits chips at Enter and comma, removes them, and switches to group mode past one name", async () => {
    const page = alice.page;
    const input = chipInput(page);
    const chips = () => page.locator(".chipbox").first().locator(".chip").allTextContents();
    await input.fill("ann");
    await input.press(",");
    await input.fill("  ");
    await input.press("Enter");
    expect(await input.inputValue()).toBe("  ");
    await input.fill("bo");
    await input.press("Enter");
    expect(await chips()).toEqual(["ann✕", "bo✕"]);
    expect(await input.inputValue()).toBe("");
    expect(await input.getAttribute("placeholder")).toBe("add another…");
    expect(await page.getByRole("button", { name: "Remove ann" }).count()).toBe(1);
    expect(await page.locator(".new-hint").textContent()).toBe("Group of 3 · one ticket per member");
    expect(await page.getByLabel("Group name").getAttribute("placeholder")).toBe("e.g. Brothers");
    expect(await page.getByRole("button", { name: "Create group" }).count()).toBe(1);
    await shoot(page, "new-group-chips");

    // A typed name counts; a comma pasted in stays in the text.
    await input.fill("cy, dee");
    expect(await input.inputValue()).toBe("cy, dee");
    expect(await page.locator(".new-hint").textContent()).toBe("Group of 4 · one ticket per member");
    await input.fill("");
    await input.press("Backspace");
    expect(await chips()).toEqual(["ann✕"]);
    expect(await page.locator(".new-hint").textContent()).toBe("Single-use · expires in 14 days. Send the link out-of-band.");
    expect(await page.getByLabel("Group name").count()).toBe(0);
    await page.getByRole("button", { name: "Remove ann" }).click();
    expect(await chips()).toEqual([]);
    expect(await input.getAttribute("placeholder")).toBe("e.g. dave");
    // Another tab and back keeps what was typed.
    await input.fill("kept");
    await tab(page, "New space").click();
    await tab(page, "Invite someone").click();
    expect(await chipInput(page).inputValue()).toBe("kept");
    await chipInput(page).fill("");
  });

  it("makes a group of three from chips; its tickets go out in chat and are joined from the invite cards", async () => {
    await connect(alice, carol);
    await expect.poll(() => row(alice, "Carol").count(), LONG).toBe(1);
    const page = alice.page;
    await reopenNew(alice);
    const input = chipInput(page);
    await input.fill("bob");
    await input.press("Enter");
    await input.fill("Carol");
    await page.getByLabel("Group name").fill("  Trio ");
    const createGroups = count(alice, "create_group");
    await page.getByRole("button", { name: "Create group" }).click();
    const items = tickets(page);
    await expect.poll(() => items.count()).toBe(2);
    expect(count(alice, "create_group")).toBe(createGroups + 1);
    expect(await page.getByText("Group created — hand each ticket to the matching person (single-use):").count()).toBe(1);
    expect(await items.locator("b").allTextContents()).toEqual(["bob", "Carol"]);
    expect(await input.inputValue()).toBe("");
    expect(await page.locator(".chipbox .chip").count()).toBe(0);
    expect(await page.getByLabel("Group name").count()).toBe(0);
    // Group tickets never join the open invites.
    expect(await openInvites(page).locator("b").allTextContents()).toEqual(["friend"]);
    const links = await items.locator(".invite-code").allTextContents();
    for (const l of links) expect(l).toMatch(/^zelk:\/\/group\//);
    expect(new Set(links).size).toBe(2);
    for (const it of [items.nth(0), items.nth(1)]) expect(await buttons(it)).toEqual(["Send in chat", "Copy", "QR"]);
    expect(await items.nth(0).getByRole("button", { name: "Send in chat" }).getAttribute("title")).toBe(
      "Send this invite inside your chat with bob",
    );
    await shoot(page, "new-group-tickets");

    await items.nth(1).getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => clipboard(page)).toBe(links[1]);
    await items.nth(1).getByRole("button", { name: "QR" }).click();
    expect(await qrText(page, "Invite QR code")).toBe(links[1]);
    await page.getByRole("dialog").getByRole("button", { name: "Done" }).click();

    for (const [i, who] of [[0, bob], [1, carol]] as const) {
      const send = items.nth(i).locator("button").first();
      await send.click();
      await expect.poll(() => send.textContent()).toBe("Sent ✓");
      await expect.poll(() => send.textContent(), { timeout: 5_000, interval: 100 }).toBe("Send in chat");
      await row(who, "Alice").click();
      const card = who.page.locator(".msg.them .invite-card");
      await expect.poll(() => card.count(), LONG).toBe(1);
      expect(await card.locator("span").textContent()).toContain("Trio");
      await card.getByRole("button", { name: "Join" }).click();
      await expect.poll(() => who.page.locator(".main-header .who").textContent(), LONG).toBe("Trio");
    }
    expect(count(alice, "send_group_invite")).toBe(2);
    // Alice's own chats hold the outgoing invitations.
    await row(alice, "Carol").click();
    await expect.poll(() => page.locator(".msg.me .invite-card span").textContent()).toBe("Invited to Trio");
    // Both joined: the group lists them on Alice's side once their first contacts arrive.
    const trio = await until(async () => {
      const t = (await conversations(alice)).find((c) => c.name === "Trio");
      return t && t.members.length === 2 ? t : undefined;
    }, 60_000);
    expect(trio.isGroup).toBe(true);
    expect([...trio.members].sort()).toEqual(["Carol", "bob"].sort());

    // Leaving the view drops the tickets; no command lists them again.
    await reopenNew(alice);
    expect(await tickets(page).count()).toBe(0);
  });

  it("offers a ticket for a chat only when exactly one person has its name", async () => {
    const dave1 = await world.user("Dave");
    const dave2 = await world.user("Dave");
    for (const d of [dave1, dave2]) {
      const invite = await command<{ link: string }>(alice.page, "create_invite", { label: "Dave" });
      await command<string>(d.page, "redeem_invite", { link: invite.link, label: "Alice" });
    }
    await until(async () => {
      const daves = (await conversations(alice)).filter((c: ConversationDto) => c.name === "Dave");
      return daves.length === 2 && daves.every((c) => c.members.length === 1) ? true : undefined;
    }, 60_000);

    const page = alice.page;
    await reopenNew(alice);
    const input = chipInput(page);
    for (const name of ["Dave", "trio", "CAROL"]) {
      await input.fill(name);
      await input.press("Enter");
    }
    await page.getByLabel("Group name").fill("Mixed");
    await page.getByRole("button", { name: "Create group" }).click();
    const items = tickets(page);
    await expect.poll(() => items.count()).toBe(3);
    const cases: Array<[string, string[]]> = [
      ["Dave", ["Copy", "QR"]], // two one-to-one chats are named Dave
      ["trio", ["Copy", "QR"]], // only a group has the name
      ["CAROL", ["Send in chat", "Copy", "QR"]], // one chat, compared in lower case
    ];
    for (const [i, [label, expected]] of cases.entries()) {
      expect(await items.nth(i).locator("b").textContent()).toBe(label);
      expect(await buttons(items.nth(i)), label).toEqual(expected);
    }
    await shoot(page, "new-group-same-name");
    await page.getByRole("button", { name: "Done", exact: true }).click();
    expect(await items.count()).toBe(0);
  });

  it("creates a space with its first channel and tickets; a ticket is redeemed", async () => {
    const page = alice.page;
    await tab(page, "New space").click();
    expect(await tab(page, "New space").getAttribute("class")).toBe("tab active");
    expect(await page.getByLabel("Space name").getAttribute("placeholder")).toBe("e.g. Friends");
    const first = page.getByLabel("First channel");
    expect(await first.inputValue()).toBe("general");
    expect(await first.getAttribute("placeholder")).toBe("general");
    expect(await page.locator(".new-hint").textContent()).toBe(
      "You're the owner — you can add channels and invite more people after creating it.",
    );
    const names = page.getByLabel("Who is this for? (local notes — add one or many, optional)");
    await page.getByLabel("Space name").fill("  Friends ");
    await first.fill(" lobby ");
    await names.fill("Bob");
    await names.press("Enter");
    await names.fill("Carol");
    await page.getByRole("button", { name: "Create space" }).click();
    const items = tickets(page);
    await expect.poll(() => items.count()).toBe(2);
    expect(
      await page.getByText(
        "Space created — hand each ticket to the matching person (single-use). Once they've joined the space, invite them to a channel from Space Settings.",
      ).count(),
    ).toBe(1);
    expect(await items.locator("b").allTextContents()).toEqual(["Bob", "Carol"]);
    for (const it of [items.nth(0), items.nth(1)]) expect(await buttons(it)).toEqual(["Copy", "QR"]);
    expect(await names.inputValue()).toBe("");
    expect(await page.getByLabel("Space name").inputValue()).toBe("  Friends ");
    const spaces = await command<Array<{ id: string; name: string; channels: Array<{ id: string; name: string }> }>>(
      page, "list_spaces",
    );
    const friends = spaces.find((s) => s.name === "Friends")!;
    expect(friends.channels.map((c) => c.name)).toEqual(["lobby"]);
    await shoot(page, "new-space-tickets");

    const ticket = (await items.nth(0).locator(".invite-code").textContent())!;
    await items.nth(0).getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => items.nth(0).locator("button").first().textContent()).toBe("Copied");
    // Only one button shows the confirmation at a time.
    await items.nth(1).getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => items.nth(1).locator("button").first().textContent()).toBe("Copied");
    expect(await items.nth(0).locator("button").first().textContent()).toBe("Copy");

    const done = page.getByRole("button", { name: /^Done — go to #/ });
    expect(await done.textContent()).toBe("Done — go to #lobby");
    await done.click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("lobby");
    await expect.poll(() => page.locator(".space-group", { hasText: "Friends" }).locator(".convo-name").allTextContents(), LONG).toEqual(["#lobby"]);

    // Bob redeems his ticket from the redeem tab.
    await reopenNew(bob);
    await tab(bob.page, "Enter an invite").click();
    await bob.page.getByLabel("Paste the invite link you were given").fill(ticket);
    await bob.page.getByLabel("Name this contact (local note)").fill("Alice");
    const before = (await conversations(bob)).map((c) => c.id);
    await bob.page.getByRole("button", { name: "Redeem & start conversation" }).click();
    await expect.poll(async () => (await conversations(bob)).length, LONG).toBe(before.length + 1);
    const joined = (await conversations(bob)).find((c) => !before.includes(c.id))!;
    await expect.poll(() => bob.page.locator(".main-header .who").textContent()).toBe(joined.name);
  });

  it("creates a space with no one invited; Done opens its first channel", async () => {
    const page = alice.page;
    await reopenNew(alice);
    await tab(page, "New space").click();
    expect(await page.getByLabel("First channel").inputValue()).toBe("general");
    await page.getByLabel("First channel").fill("");
    await page.getByRole("button", { name: "Create space" }).click();
    await expect.poll(() => page.getByText("No one invited yet — you can invite people from Space Settings.").count()).toBe(1);
    expect(await tickets(page).count()).toBe(0);
    const spaces = await command<Array<{ name: string; channels: Array<{ name: string }> }>>(page, "list_spaces");
    expect(spaces.find((s) => s.name === "New space")?.channels.map((c) => c.name)).toEqual(["general"]);
    await shoot(page, "new-space-empty");
    await page.getByRole("button", { name: "Done — go to #general" }).click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("general");
  });
});
