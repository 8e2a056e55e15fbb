// The verification view against the real native side: both users see the same safety number, a
// match makes the member verified and the chat's badge with it, a mismatch asks for a repaired
// session and pauses the composer; a group lists each member to verify separately.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { command } from "./harness";
import { shoot } from "./shots";
import { connect, conversations, row, until, World, type User } from "./world";

const LONG = { timeout: 45_000, interval: 300 };
const INTRO =
  "Read each number aloud over a channel you trust (a call, in person). If it matches what that person sees, no one is in the middle — mark them verified.";

let world: World;
let alice: User;
let bob: User;
let ab: { aId: string; bId: string };

beforeAll(async () => {
  world = await World.create();
  alice = await world.user("Alice");
  bob = await world.user("Bob");
  ab = await connect(alice, bob);
  await until(async () => ((await row(bob, "Alice").count()) === 1 ? true : undefined), 45_000);
});
afterAll(async () => {
  await world?.dispose();
});

const count = (u: User, cmd: string) => u.sent.filter((c) => c === cmd).length;

async function openVerify(u: User, name: string) {
  await row(u, name).click();
  await expect.poll(() => u.page.locator(".main-header .who").textContent()).toBe(name);
  await u.page.getByRole("button", { name: "Compare safety number →" }).click();
  await u.page.locator(".card h2", { hasText: `Verify ${name}` }).waitFor();
}

function member(u: User) {
  return u.page.locator(".verify-member");
}

describe("the verification view", () => {
  it("lists a group's members, each to be verified separately", async () => {
    const group = await command<{ conversation: { id: string }; tickets: string[] }>(alice.page, "create_group", {
      name: "Pair",
      members: ["Bob"],
    });
    await command(alice.page, "send_group_invite", { id: ab.aId, link: group.tickets[0], name: "Pair" });
    await command<string>(bob.page, "redeem_invite", { link: group.tickets[0], label: "Alice" });
    await until(async () => {
      const pair = (await conversations(alice)).find((c) => c.id === group.conversation.id);
      return pair && pair.members.length === 1 && pair.trust === "encrypted-unverified" ? true : undefined;
    }, 60_000);
    await expect.poll(() => row(alice, "Pair").count(), LONG).toBe(1);
    await openVerify(alice, "Pair");
    expect(await alice.page.locator(".card > p.muted").textContent()).toBe(`${INTRO} Each member is verified separately.`);
    await expect.poll(() => member(alice).count()).toBe(1);
    expect(await member(alice).locator("b").textContent()).toBe("Bob");
    expect(await member(alice).locator(".pill").textContent()).toBe("unverified");
    await shoot(alice.page, "verify-group");
    await alice.page.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => alice.page.locator(".main-header .who").textContent()).toBe("Pair");
  });

  it("scrolls to its top at the smallest window, showing the heading and whose number comes first", async () => {
    const carol = await world.user("Carol");
    const dan = await world.user("Dan");
    const group = await command<{ conversation: { id: string }; tickets: string[] }>(alice.page, "create_group", {
      name: "Four",
      members: ["Bob", "Carol", "Dan"],
    });
    const joiners = [bob, carol, dan];
    for (let i = 0; i < joiners.length; i++) {
      await command<string>(joiners[i].page, "redeem_invite", { link: group.tickets[i], label: "Alice" });
    }
    await until(async () => {
      const four = (await conversations(alice)).find((c) => c.id === group.conversation.id);
      return four && four.members.length === 3 && four.trust === "encrypted-unverified" ? true : undefined;
    }, 90_000);
    const page = alice.page;
    await expect.poll(() => row(alice, "Four").count(), LONG).toBe(1);
    for (const size of [{ width: 1040, height: 680 }, { width: 900, height: 560 }]) {
      await page.setViewportSize(size);
      await openVerify(alice, "Four");
      await expect.poll(() => member(alice).count()).toBe(3);
      const screen = page.locator(".screen");
      await screen.evaluate((el) => el.scrollTo(0, 0));
      const inPane = (selector: string) =>
        page.locator(selector).first().evaluate((el) => {
          const box = el.getBoundingClientRect();
          const pane = el.closest(".screen")!.getBoundingClientRect();
          return box.top >= pane.top && box.bottom <= pane.bottom;
        });
      const what = `${size.width}x${size.height}`;
      expect(await inPane(".card h2"), what).toBe(true);
      expect(await page.locator(".card h2").textContent()).toBe("Verify Four");
      expect(await inPane(".card > p.muted"), what).toBe(true);
      expect(await inPane(".verify-member b"), what).toBe(true);
      expect(await member(alice).first().locator("b").textContent()).not.toBe("");
      // The card is taller than the pane: its end is reached by scrolling down.
      expect(await screen.evaluate((el) => el.scrollHeight > el.clientHeight), what).toBe(true);
      await shoot(page, `verify-four-${what}`);
      await screen.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      expect(await inPane(".verify-done"), what).toBe(true);
      await page.getByRole("button", { name: "Done" }).click();
      await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("Four");
    }
    await page.setViewportSize({ width: 1040, height: 680 });
  });

  it("shows the same safety number to both; a match verifies, a mismatch pauses sending", async () => {
    await openVerify(alice, "Bob");
    const page = alice.page;
    expect(await page.locator(".card > p.muted").textContent()).toBe(INTRO);
    await expect.poll(() => member(alice).count()).toBe(1);
    const m = member(alice);
    expect(await m.locator("b").textContent()).toBe("Bob");
    expect(await m.locator(".pill").textContent()).toBe("unverified");
    const groups = await m.locator(".safety-number > span").allTextContents();
    expect(groups).toHaveLength(12);
    for (const g of groups) expect(g).toMatch(/^\d{5}$/);
    expect(await m.locator("button").allTextContents()).toEqual(["They match — mark verified", "Doesn't match"]);
    expect(await m.getByRole("button", { name: "They match — mark verified" }).getAttribute("class")).toBe("primary");

    await openVerify(bob, "Alice");
    await expect.poll(() => member(bob).count()).toBe(1);
    expect(await member(bob).locator(".safety-number > span").allTextContents()).toEqual(groups);
    const native = await command<string>(page, "safety_number", { id: ab.aId });
    expect(groups.join(" ")).toBe(native);
    await shoot(page, "verify");

    const reads = count(alice, "group_members");
    await m.getByRole("button", { name: "They match — mark verified" }).click();
    await expect.poll(() => m.locator(".pill").textContent()).toBe("✓ verified");
    expect(count(alice, "group_members")).toBe(reads + 1);
    expect(await m.locator(".pill").getAttribute("class")).toBe("pill verified");
    expect(await m.locator(".pill").evaluate((el) => getComputedStyle(el).color)).toBe("rgb(76, 175, 80)");
    expect(await m.locator("button").count()).toBe(0);
    await shoot(page, "verify-verified");
    await page.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("Bob");
    await expect.poll(() => page.locator(".badge").textContent()).toBe("Verified");

    const b = member(bob);
    await b.getByRole("button", { name: "Doesn't match" }).click();
    await expect.poll(() => b.locator(".pill").textContent()).toBe("session needs repair");
    // Not verified: the verdict buttons stay.
    expect(await b.locator("button").count()).toBe(2);
    await bob.page.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => bob.page.locator(".main-header .who").textContent()).toBe("Alice");
    await expect.poll(() => bob.page.locator(".badge").textContent()).toBe("Re-key required");
    expect(await bob.page.locator(".composer textarea").isDisabled()).toBe(true);
    expect(await bob.page.getByRole("button", { name: "Send", exact: true }).isDisabled()).toBe(true);
  });
});
