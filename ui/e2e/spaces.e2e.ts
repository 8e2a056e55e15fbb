// Space settings and conversation settings with several users on one relay, seen from the
// owner's and the members' browsers: a space made, its channels added, opened, renamed and
// deleted, people invited into the space and into channels, promoted, demoted and removed;
// the member's read-only view; leaving a group and a one-to-one conversation. Also the faults
// these views must not have: membership decided by names, the space-name field losing what is
// typed, and an invite sent into a chat picked by an ambiguous name.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { command } from "./harness";
import { readQr, shoot } from "./shots";
import { connect, conversations, row, until, World, type User } from "./world";
import type { ConversationDto, MemberDto, SpaceDto } from "../src/types";

const LONG = { timeout: 60_000, interval: 400 };

let world: World;
let olive: User;
let max: User;
let rex: User;
let oliveMax = "";
let oliveRex = "";
let space: SpaceDto;
// Max's identity key as Olive's device knows it.
let maxId = "";

beforeAll(async () => {
  world = await World.create();
  olive = await world.user("Olive");
  max = await world.user("Max");
  rex = await world.user("Rex");
  for (const u of [olive, max, rex]) await u.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  ({ aId: oliveMax } = await connect(olive, max));
  ({ aId: oliveRex } = await connect(olive, rex));
});
afterAll(async () => {
  await world?.dispose();
});

const count = (u: User, cmd: string) => u.sent.filter((c) => c === cmd).length;
const heading = (page: Page) => page.locator(".settings-header h2");
const labels = (page: Page) => page.locator(".settings-section > label").allTextContents();
const section = (page: Page, label: string | RegExp) =>
  page.locator(".settings-section", { has: page.locator(":scope > label", { hasText: label }) });
const channelNames = (page: Page) => page.locator(".space-channel-name").allTextContents();
const memberRow = (page: Page, index: number) => section(page, /^Members/).locator(".space-member").nth(index);

// Leaves whatever is shown and opens the space's settings afresh, so that they are read again.
async function openSpace(u: User, name: string) {
  await u.page.getByRole("button", { name: "+ New" }).click();
  await u.page.getByTitle(`${name} settings`).click();
  await expect.poll(() => heading(u.page).textContent()).toBe(name);
}

async function openChat(u: User, name: string) {
  await row(u, name).click();
  await expect.poll(() => u.page.locator(".main-header .who").textContent()).toBe(name);
}

async function openConversationSettings(u: User, name: string) {
  await openChat(u, name);
  await u.page.getByTitle("Settings for this conversation").click();
  await expect.poll(() => heading(u.page).textContent()).toBe(name);
}

async function members(u: User, id: string) {
  return command<MemberDto[]>(u.page, "group_members", { id });
}

// Clicks the Join of the newest invitation card in the open chat.
async function joinNewestInvite(u: User, text: string) {
  const card = u.page.locator(".bubble.invite-card", { hasText: text }).last();
  await expect.poll(() => card.count(), LONG).toBe(1);
  await card.getByRole("button", { name: "Join" }).click();
}

describe("space settings", () => {
  it("the owner adds, opens, renames and deletes channels and renames the space", async () => {
    const { page } = olive;
    space = await command<SpaceDto>(page, "create_space", { name: "Studio" });
    await expect.poll(() => page.getByTitle("Studio settings").count(), LONG).toBe(1);
    await openSpace(olive, "Studio");
    await expect.poll(() => labels(page)).toEqual(["Space name", "Invite to space", "Channels", "Members (0)"]);
    expect(await section(page, /^Members/).locator(".muted").textContent()).toBe("No one's joined the space yet.");
    expect(await section(page, "Space name").locator("input").inputValue()).toBe("Studio");
    expect(await section(page, "Invite to space").locator(".section-desc").textContent()).toBe(
      "They must join the space before they can be invited to any channel.",
    );
    expect(await page.getByRole("button", { name: "Create invite" }).isDisabled()).toBe(true);

    // A blank name makes "new-channel", which opens.
    await page.getByRole("button", { name: "+ Add channel" }).click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("new-channel");
    await openSpace(olive, "Studio");
    const add = page.getByPlaceholder("new channel name");
    await add.fill("  design  ");
    await add.press("Enter");
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("design");
    await openSpace(olive, "Studio");
    // The channels are read apart from the space, so they may show after its name.
    await expect.poll(() => channelNames(page)).toEqual(["#new-channel", "#design"]);
    expect(await page.getByPlaceholder("new channel name").inputValue()).toBe("");

    // Renaming in place: Enter, Escape, the same name, and the field losing the focus.
    const renames = () => count(olive, "rename_channel");
    const field = page.locator(".space-channel .rename-input");
    await page.locator(".settings-page").getByTitle("Rename #new-channel").click();
    expect(await field.inputValue()).toBe("new-channel");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill("  general ");
    await field.press("Enter");
    await expect.poll(() => channelNames(page)).toEqual(["#general", "#design"]);
    expect(renames()).toBe(1);
    await page.locator(".settings-page").getByTitle("Rename #general").click();
    await field.fill("ignored");
    await field.press("Escape");
    expect(await field.count()).toBe(0);
    await page.locator(".settings-page").getByTitle("Rename #general").click();
    await field.press("Enter");
    await expect.poll(renames).toBe(2);
    await page.locator(".settings-page").getByTitle("Rename #design").click();
    await field.fill("   ");
    await field.press("Enter");
    await page.waitForTimeout(300);
    expect(renames()).toBe(2);
    await page.locator(".settings-page").getByTitle("Rename #design").click();
    await field.fill("art");
    await heading(page).click();
    await expect.poll(() => channelNames(page)).toEqual(["#general", "#art"]);
    expect(renames()).toBe(3);

    // Deleting asks first; cancelling keeps the channel.
    await page.locator(".settings-page").getByTitle("Delete #art").click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("Delete #art?");
    expect(await dialog.locator(".muted").textContent()).toBe("Every member loses access immediately. This can't be undone.");
    expect(await dialog.locator("button").allTextContents()).toEqual(["Cancel", "Delete"]);
    await shoot(page, "space-settings-delete-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await channelNames(page)).toEqual(["#general", "#art"]);
    await page.locator(".settings-page").getByTitle("Delete #art").click();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => channelNames(page)).toEqual(["#general"]);
    expect((await command<ConversationDto[]>(page, "space_channels", { spaceId: space.id })).map((c) => c.name)).toEqual(["general"]);
    await expect.poll(() => page.locator(".space-group .convo-name").allTextContents()).toEqual(["#general"]);

    // The space's name: blank and unchanged names call nothing; a new one is saved, trimmed.
    const name = section(page, "Space name").locator("input");
    const save = section(page, "Space name").locator("button");
    await name.fill("   ");
    await save.click();
    await name.fill("Studio");
    await name.press("Enter");
    await page.waitForTimeout(300);
    expect(count(olive, "rename_space")).toBe(0);
    await name.fill("  Studio B ");
    await save.click();
    await expect.poll(() => save.textContent()).toBe("Saved");
    expect(await heading(page).textContent()).toBe("Studio B");
    expect(await name.inputValue()).toBe("Studio B");
    await expect.poll(() => save.textContent(), { timeout: 5_000, interval: 50 }).toBe("Save");
    await expect.poll(() => page.locator(".space-group .space-name").textContent()).toBe("Studio B");

    // A channel in the list opens in the chat view.
    await openSpace(olive, "Studio B");
    await page.locator(".space-channel", { hasText: "general" }).click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("general");
  });

  it("keeps what is typed in the space-name field while the space is read again", async () => {
    const { page } = olive;
    await openSpace(olive, "Studio B");
    const name = section(page, "Space name").locator("input");
    await name.fill("Studio dra");
    // A channel rename reads the whole space again.
    const before = count(olive, "list_spaces");
    await page.locator(".settings-page").getByTitle("Rename #general").click();
    await page.locator(".space-channel .rename-input").press("Enter");
    await expect.poll(() => count(olive, "list_spaces")).toBeGreaterThan(before);
    await page.waitForTimeout(300);
    expect(await name.inputValue()).toBe("Studio dra");
    await name.press("End");
    await name.type("ft");
    expect(await name.inputValue()).toBe("Studio draft");
    // Putting the stored name back (no save) and opening the view again shows the stored name.
    await name.fill("Studio B");
    await openSpace(olive, "Studio B");
    expect(await section(page, "Space name").locator("input").inputValue()).toBe("Studio B");
  });

  it("invites Max into the space through their chat; Max joins and shows among the members", async () => {
    const { page } = olive;
    await openSpace(olive, "Studio B");
    const label = page.getByPlaceholder("e.g. dave");
    await label.fill("max");
    await page.getByRole("button", { name: "Create invite" }).click();
    const item = page.locator(".space-invite");
    await expect.poll(() => item.count()).toBe(1);
    expect(await item.locator("b").textContent()).toBe("max");
    const link = (await item.locator(".invite-code").textContent()) ?? "";
    expect(link.startsWith("zelk://")).toBe(true);
    expect(await item.locator("button").allTextContents()).toEqual(["Send in chat", "Copy", "QR"]);
    expect(await item.getByRole("button", { name: "QR" }).getAttribute("title")).toBe("Show QR code");

    await item.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => item.getByRole("button", { name: /^Cop/ }).textContent()).toBe("Copied");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(link);
    await shoot(page, "space-settings-invite");
    await item.getByRole("button", { name: "QR" }).click();
    const qr = page.getByRole("dialog");
    expect(await qr.locator("h3").textContent()).toBe("Invite QR code");
    const image = qr.locator("img.qr-image");
    await image.waitFor();
    expect(readQr((await image.getAttribute("src")) ?? "").text).toBe(link);
    await shoot(page, "space-settings-qr");
    await qr.getByRole("button", { name: "Done" }).click();
    expect(await qr.count()).toBe(0);
    await item.getByRole("button", { name: "Send in chat" }).click();
    await expect.poll(() => item.locator("button").first().textContent()).toBe("Sent ✓");
    await expect.poll(() => item.locator("button").first().textContent(), { timeout: 5_000, interval: 50 }).toBe("Send in chat");
    expect(count(olive, "send_channel_invite")).toBe(1);
    await expect.poll(() => item.locator("button").nth(1).textContent(), { timeout: 5_000, interval: 50 }).toBe("Copy");

    await expect.poll(() => row(max, "Olive").count(), LONG).toBe(1);
    await openChat(max, "Olive");
    await joinNewestInvite(max, "Join #Studio B in Studio B");
    await expect.poll(() => max.page.getByTitle("Studio B settings").count(), LONG).toBe(1);

    await until(async () => ((await command<MemberDto[]>(page, "space_members", { spaceId: space.id })).length === 1 ? true : undefined), 60_000);
    await openSpace(olive, "Studio B");
    await expect.poll(() => labels(page)).toContain("Members (1)");
    expect(await memberRow(page, 0).locator("b").textContent()).toBe("max");
    expect(await memberRow(page, 0).locator(".pill").textContent()).toBe("member");
    await expect.poll(() => memberRow(page, 0).locator("select option").allTextContents()).toEqual(["invite to channel…", "#general"]);
    expect(await memberRow(page, 0).locator("button").allTextContents()).toEqual(["Invite", "Promote"]);
    expect(await memberRow(page, 0).getByRole("button", { name: "Invite" }).isDisabled()).toBe(true);
  });

  it("offers Send in chat only for exactly one matching one-to-one conversation", async () => {
    const { page } = olive;
    // Olive's chat with Rex now carries Max's name too.
    const [rexMember] = await members(olive, oliveRex);
    await command(page, "rename_member", { id: oliveRex, member: rexMember.id, name: "Max" });
    await expect.poll(async () => (await conversations(olive)).filter((c) => c.name === "Max").length).toBe(2);
    await openSpace(olive, "Studio B");
    await page.getByPlaceholder("e.g. dave").fill("max");
    await page.getByRole("button", { name: "Create invite" }).click();
    const item = page.locator(".space-invite");
    await expect.poll(() => item.count()).toBe(1);
    expect(await item.locator("button").allTextContents()).toEqual(["Copy", "QR"]);
    // Nobody matches: Copy alone too. The field's text decides, as it is typed.
    await page.getByPlaceholder("e.g. dave").fill("nobody");
    expect(await item.locator("button").allTextContents()).toEqual(["Copy", "QR"]);
    expect(await item.locator("b").textContent()).toBe("nobody");
    await page.getByPlaceholder("e.g. dave").fill("max");

    // Rex takes this invite with the copied link (the space-invite redemption has no view).
    await item.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => item.getByRole("button", { name: /^Cop/ }).textContent()).toBe("Copied");
    const link = await page.evaluate(() => navigator.clipboard.readText());
    await command(page, "rename_member", { id: oliveRex, member: rexMember.id, name: "Rex" });
    await command(rex.page, "redeem_space_invite", { link, spaceId: space.id, spaceName: "Studio B", label: "Olive" });
    await until(async () => ((await command<MemberDto[]>(page, "space_members", { spaceId: space.id })).length === 2 ? true : undefined), 60_000);
    expect(count(olive, "send_channel_invite")).toBe(1);
  });

  it("invites a member into a channel; membership goes by identity, not by name", async () => {
    const { page } = olive;
    const spaceMembers = await command<MemberDto[]>(page, "space_members", { spaceId: space.id });
    expect(spaceMembers.map((m) => m.name)).toEqual(["max", "max"]);
    await openSpace(olive, "Studio B");
    await expect.poll(() => labels(page)).toContain("Members (2)");
    const general = (await command<ConversationDto[]>(page, "space_channels", { spaceId: space.id }))[0];

    const first = memberRow(page, 0);
    await first.locator("select").selectOption({ label: "#general" });
    await first.getByRole("button", { name: "Invite" }).click();
    await expect.poll(() => count(olive, "invite_member_to_channel")).toBe(1);
    await expect.poll(() => first.locator("select").inputValue()).toBe("");

    // Max takes it in the chat where invitations of the space arrive.
    const invited = await until(async () => {
      for (const c of await conversations(max)) {
        const messages = await command<Array<{ text: string; direction: string }>>(max.page, "get_messages", { id: c.id });
        if (messages.some((m) => m.direction === "in" && m.text === "Join #general in Studio B")) return c.name;
      }
      return undefined;
    }, 60_000);
    await openChat(max, invited);
    await joinNewestInvite(max, "Join #general in Studio B");
    await expect.poll(() => max.page.locator(".main-header .who").textContent(), LONG).toBe("general");
    await until(async () => ((await members(olive, general.id)).length === 1 ? true : undefined), 60_000);

    // Both members are called "max"; only the one who joined is in #general.
    await openSpace(olive, "Studio B");
    const inChannel = (await members(olive, general.id))[0].id;
    maxId = inChannel;
    const rows = section(page, /^Members/).locator(".space-member");
    await expect.poll(() => rows.count()).toBe(2);
    for (let i = 0; i < 2; i++) {
      const options = () => memberRow(page, i).locator("select option").allTextContents();
      const expected = spaceMembers[i].id === inChannel ? [] : ["invite to channel…", "#general"];
      await expect.poll(options).toEqual(expected);
    }
    // The channel's own settings offer the other "max" too.
    await openConversationSettings(olive, "general");
    const pick = section(page, "Invite to this channel").locator("select option");
    await expect.poll(() => pick.allTextContents()).toEqual(["pick a space member…", "max"]);
    expect(await section(page, "Invite to this channel").locator("select option").nth(1).getAttribute("value")).not.toBe(inChannel);
  });

  it("promotes and demotes, seen by the owner and by the member", async () => {
    const { page } = olive;
    await openSpace(olive, "Studio B");
    const index = (await command<MemberDto[]>(page, "space_members", { spaceId: space.id })).findIndex((m) => m.id === maxId);
    const r = memberRow(page, index);
    await r.getByRole("button", { name: "Promote" }).click();
    await expect.poll(() => r.locator(".pill").textContent()).toBe("admin");
    expect(await r.locator("button").last().textContent()).toBe("Demote");
    expect((await command<SpaceDto[]>(page, "list_spaces")).find((s) => s.id === space.id)?.admins).toEqual([maxId]);
    await shoot(page, "space-settings-owner");
    await expect.poll(async () => (await command<SpaceDto[]>(max.page, "list_spaces")).find((s) => s.id === space.id)?.myRole, LONG).toBe("admin");
    // An admin still manages nothing here.
    await openSpace(max, "Studio B");
    await expect.poll(() => labels(max.page)).toContain("Space name (owner only)");
    expect(await max.page.locator(".who-edit").count()).toBe(0);

    await r.getByRole("button", { name: "Demote" }).click();
    await expect.poll(() => r.locator(".pill").textContent()).toBe("member");
    expect(await r.locator("button").last().textContent()).toBe("Promote");
    await expect.poll(async () => (await command<SpaceDto[]>(max.page, "list_spaces")).find((s) => s.id === space.id)?.myRole, LONG).toBe("member");
  });

  it("shows a member the space read-only, with the owner marked", async () => {
    const { page } = rex;
    await expect.poll(() => page.getByTitle("Studio B settings").count(), LONG).toBe(1);
    await openSpace(rex, "Studio B");
    const shown = await labels(page);
    expect(shown.slice(0, 2)).toEqual(["Space name (owner only)", "Channels"]);
    expect(shown[2]).toMatch(/^Members \(\d+\)$/);
    expect(shown).toHaveLength(3);
    expect(await section(page, "Space name").locator("input").isDisabled()).toBe(true);
    // A disabled field does not look like one to type into.
    const look = (el: Element) => {
      const s = getComputedStyle(el);
      return [s.backgroundColor, s.color, s.borderStyle, s.cursor];
    };
    await expect.poll(() => section(page, "Space name").locator("input").evaluate(look)).toEqual(["rgba(0, 0, 0, 0)", "rgb(125, 138, 160)", "dashed", "not-allowed"]);
    expect(await section(page, "Space name").locator("button").count()).toBe(0);
    expect(await page.getByPlaceholder("e.g. dave").count()).toBe(0);
    expect(await page.getByPlaceholder("new channel name").count()).toBe(0);
    expect(await page.locator(".who-edit").count()).toBe(0);
    const rows = section(page, /^Members/).locator(".space-member");
    const owner = rows.filter({ has: page.locator(".pill", { hasText: "owner" }) });
    await expect.poll(() => owner.count()).toBe(1);
    expect(await owner.locator("b").textContent()).toBe("Olive");
    for (let i = 0; i < (await rows.count()); i++) {
      expect(await rows.nth(i).locator("button").count()).toBe(0);
      expect(await rows.nth(i).locator("select").count()).toBe(0);
    }
    await shoot(page, "space-settings-member");
  });
});

describe("conversation settings", () => {
  it("a channel's owner renames it, renames and removes members, invites and deletes", async () => {
    const { page } = olive;
    const general = (await command<ConversationDto[]>(page, "space_channels", { spaceId: space.id }))[0];
    await openConversationSettings(olive, "general");
    // The owner's sections show once the role is read.
    await expect.poll(() => labels(page)).toEqual(["Trust", "Channel name", "Members (2)", "Invite to this channel", "Danger zone"]);
    expect(await section(page, "Invite to this channel").locator(".section-desc").textContent()).toBe(
      "Only existing space members are eligible — invite them to the space first if they aren't listed.",
    );
    expect(await section(page, "Danger zone").locator("button").allTextContents()).toEqual(["Leave", "Delete channel"]);
    expect(await section(page, /^Members/).locator(".invite-item").first().textContent()).toBe("you");
    await shoot(page, "conversation-settings-channel");

    // The name field: blank and unchanged call nothing; a new name is saved.
    const name = section(page, "Channel name").locator("input");
    await name.fill(" general ");
    await name.press("Enter");
    await page.waitForTimeout(300);
    const renames = count(olive, "rename_channel");
    await name.fill("lobby");
    await section(page, "Channel name").locator("button").click();
    await expect.poll(() => section(page, "Channel name").locator("button").textContent()).toBe("Saved");
    expect(count(olive, "rename_channel")).toBe(renames + 1);
    await expect.poll(() => heading(page).textContent()).toBe("lobby");
    await expect.poll(() => row(olive, "lobby").count()).toBe(1);

    // Renaming a member in place.
    const memberName = section(page, /^Members/).locator(".member-name");
    await section(page, /^Members/).getByTitle("Rename max").click();
    const field = section(page, /^Members/).locator(".rename-input");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill("  Maxine ");
    await field.press("Enter");
    await expect.poll(() => memberName.allTextContents()).toEqual(["Maxine"]);
    expect((await members(olive, general.id))[0].name).toBe("Maxine");

    // Removing the member: asked first, then gone here and, for Max, the channel is gone.
    await section(page, /^Members/).getByTitle("Remove Maxine").click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("Remove Maxine?");
    expect(await dialog.locator(".muted").textContent()).toBe("They lose access to this channel immediately. This can't be undone.");
    expect(await dialog.locator("button").allTextContents()).toEqual(["Cancel", "Remove"]);
    await dialog.getByRole("button", { name: "Remove" }).click();
    expect(await dialog.count()).toBe(0);
    await expect.poll(() => memberName.count()).toBe(0);
    await expect.poll(() => labels(page)).toContain("Members (1)");
    await expect.poll(async () => (await conversations(max)).some((c) => c.id === general.id), LONG).toBe(false);
    await expect.poll(() => row(max, "general").count(), LONG).toBe(0);

    // Both space members may now be invited; picking one and inviting clears the choice.
    const select = section(page, "Invite to this channel").locator("select");
    expect(await select.locator("option").allTextContents()).toEqual(["pick a space member…", "max", "max"]);
    const invite = section(page, "Invite to this channel").getByRole("button", { name: "Invite" });
    expect(await invite.isDisabled()).toBe(true);
    await select.selectOption({ index: 1 });
    await invite.click();
    await expect.poll(() => select.inputValue()).toBe("");
    expect(count(olive, "invite_member_to_channel")).toBe(2);

    // Deleting the channel: asked first, then back to the chat view; the member's copy goes too.
    await section(page, "Danger zone").getByRole("button", { name: "Delete channel" }).click();
    expect(await dialog.locator("h3").textContent()).toBe("Delete #lobby?");
    expect(await dialog.locator(".muted").textContent()).toBe("Every member loses access immediately. This can't be undone.");
    await dialog.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.locator(".main-header").count()).toBe(1);
    expect(await heading(page).count()).toBe(0);
    await expect.poll(async () => (await command<ConversationDto[]>(page, "space_channels", { spaceId: space.id })).length).toBe(0);
    await expect.poll(() => row(olive, "lobby").count()).toBe(0);
  });

  it("a channel member sees the name read-only and may only leave", async () => {
    const { page } = olive;
    const channel = await command<ConversationDto>(page, "create_channel", { spaceId: space.id, name: "news" });
    await command(page, "invite_member_to_channel", { id: channel.id, member: maxId });
    const invited = await until(async () => {
      for (const c of await conversations(max)) {
        const messages = await command<Array<{ text: string; direction: string }>>(max.page, "get_messages", { id: c.id });
        if (messages.some((m) => m.direction === "in" && m.text === "Join #news in Studio B")) return c.name;
      }
      return undefined;
    }, 60_000);
    await openChat(max, invited);
    await joinNewestInvite(max, "Join #news in Studio B");
    await expect.poll(() => max.page.locator(".main-header .who").textContent(), LONG).toBe("news");

    await openConversationSettings(max, "news");
    await expect.poll(() => count(max, "space_members")).toBeGreaterThan(0);
    await expect.poll(() => labels(max.page)).toEqual(["Trust", "Channel name (owner only)", "Members (2)", "Danger zone"]);
    expect(await section(max.page, "Channel name").locator("input").isDisabled()).toBe(true);
    expect(await section(max.page, "Channel name").locator("button").count()).toBe(0);
    expect(await max.page.getByTitle(/^Remove /).count()).toBe(0);
    expect(await section(max.page, "Danger zone").locator("button").allTextContents()).toEqual(["Leave"]);
    await shoot(max.page, "conversation-settings-channel-member");
  });
});

describe("leaving", () => {
  it("leaves a group after asking, with its name in quotation marks", async () => {
    const made = await command<{ conversation: ConversationDto; tickets: string[] }>(olive.page, "create_group", { name: "Crew", members: ["Max"] });
    await command(olive.page, "send_group_invite", { id: oliveMax, link: made.tickets[0], name: "Crew" });
    await openChat(max, "Olive");
    await joinNewestInvite(max, "Join Crew");
    await expect.poll(() => max.page.locator(".main-header .who").textContent(), LONG).toBe("Crew");
    await openConversationSettings(max, "Crew");
    const { page } = max;
    await expect.poll(() => labels(page)).toEqual(["Trust", "Members (2)", "Danger zone"]);
    expect(await section(page, "Danger zone").locator("button").allTextContents()).toEqual(["Leave"]);
    await shoot(page, "conversation-settings-group");

    await section(page, "Danger zone").getByRole("button", { name: "Leave" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe('Leave "Crew"?');
    expect(await dialog.locator(".muted").textContent()).toBe(
      "This deletes it from this device and removes its keys. Your sent messages stay with the others. This can't be undone.",
    );
    expect(await dialog.locator(".muted b").textContent()).toBe(" Your sent messages stay with the others.");
    expect(await dialog.locator("button").allTextContents()).toEqual(["Cancel", "Leave"]);
    await shoot(page, "conversation-settings-leave-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await dialog.count()).toBe(0);
    expect(count(max, "leave_conversation")).toBe(0);
    await section(page, "Danger zone").getByRole("button", { name: "Leave" }).click();
    await dialog.getByRole("button", { name: "Leave" }).click();
    await expect.poll(() => row(max, "Crew").count()).toBe(0);
    expect(await dialog.count()).toBe(0);
    expect((await conversations(max)).some((c) => c.id === made.conversation.id || c.name === "Crew")).toBe(false);
    // The first conversation of the list is open again.
    await expect.poll(() => page.locator(".main-header .who").count()).toBe(1);
  });

  it("leaves a one-to-one conversation: no quotation marks, trust and the one member shown", async () => {
    const { page } = rex;
    await openConversationSettings(rex, "Olive");
    await expect.poll(() => labels(page)).toEqual(["Trust", "Members (2)", "Danger zone"]);
    expect(await section(page, "Trust").locator(".badge").textContent()).toBe("Unverified");
    expect(await section(page, "Trust").locator("button").allTextContents()).toEqual(["Compare safety number"]);
    expect(await section(page, /^Members/).locator(".invite-item").allTextContents()).toEqual(["you", "Olive✎"]);
    expect(await section(page, "Danger zone").locator("button").allTextContents()).toEqual(["Leave"]);
    await shoot(page, "conversation-settings-direct");

    await section(page, "Trust").getByRole("button", { name: "Compare safety number" }).click();
    await expect.poll(() => page.locator(".settings-header").count()).toBe(0);
    expect(await page.locator(".card h2").textContent()).toMatch(/^Verify/);

    await openConversationSettings(rex, "Olive");
    await section(page, "Danger zone").getByRole("button", { name: "Leave" }).click();
    expect(await page.getByRole("dialog").locator("h3").textContent()).toBe("Leave Olive?");
    await page.getByRole("dialog").getByRole("button", { name: "Leave" }).click();
    await expect.poll(() => row(rex, "Olive").count()).toBe(0);
    expect((await conversations(rex)).some((c) => !c.isGroup && c.name === "Olive")).toBe(false);
  });

  it("offers Re-establish session for a degraded conversation", async () => {
    const { page } = olive;
    await command(page, "create_group", { name: "Empty", members: [] });
    await expect.poll(() => row(olive, "Empty").count(), LONG).toBe(1);
    await openConversationSettings(olive, "Empty");
    expect(await section(page, "Trust").locator(".badge").textContent()).toBe("Degraded");
    expect(await section(page, "Trust").locator("button").allTextContents()).toEqual(["Compare safety number", "Re-establish session"]);
    await expect.poll(() => labels(page)).toEqual(["Trust", "Members (1)", "Danger zone"]);
    const before = count(olive, "rekey");
    await section(page, "Trust").getByRole("button", { name: "Re-establish session" }).click();
    await expect.poll(() => count(olive, "rekey")).toBe(before + 1);
  });
});
