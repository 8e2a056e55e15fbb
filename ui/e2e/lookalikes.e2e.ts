// Names that look like another member's, seen in a member's browser: the group's creator brings
// identities of its own into the group under names made to pass for Carol's (a space more, a
// no-break space, a zero-width space, a Cyrillic Es, a capital I, a right-to-left override).
// Every user is a real page host on one relay; the impostors' texts arrive over the real
// conversations. The page must show each impostor, in the roster and above its texts, under a
// name that is not Carol's.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { command } from "./harness";
import { shoot } from "./shots";
import { row, until, World, type User } from "./world";
import type { GroupCreatedDto, MemberDto } from "../src/types";

const LONG = { timeout: 60_000, interval: 400 };
const LOOK_ALIKES = ["Carol ", "Carol\u00a0", "Car\u200bol", "\u0421arol", "CaroI", "\u202eCarol"];

let world: World;
let mallory: User;
let bob: User;
let carol: User;
const impostors: User[] = [];
let group = "";

const members = (u: User) => command<MemberDto[]>(u.page, "group_members", { id: group });
// Waits until `u` lists Bob (under the name the creator gave him) among the group's members, so
// that what `u` sends reaches him.
const knowsBob = (u: User) =>
  until(async () => ((await members(u)).some((m) => m.name === "Bob") ? true : undefined), 60_000);

beforeAll(async () => {
  world = await World.create();
  mallory = await world.user("Mallory");
  bob = await world.user("Bob");
  carol = await world.user("Carol");
  const created = await command<GroupCreatedDto>(mallory.page, "create_group", {
    name: "Club",
    members: ["Bob", "Carol", ...LOOK_ALIKES],
  });
  group = created.conversation.id;
  await command(bob.page, "redeem_invite", { link: created.tickets[0], label: "Mallory" });
  await command(carol.page, "redeem_invite", { link: created.tickets[1], label: "Mallory" });
  await until(async () => ((await members(bob)).some((m) => m.name === "Carol") ? true : undefined), 60_000);
  await knowsBob(carol);
  await command(carol.page, "send_message", { id: group, text: "hi, Carol here" });
  // One impostor at a time, so that Carol and each earlier one are members when it comes.
  for (let i = 0; i < LOOK_ALIKES.length; ++i) {
    const impostor = await world.user(`Imp${i}`);
    impostors.push(impostor);
    await command(impostor.page, "redeem_invite", { link: created.tickets[2 + i], label: "Mallory" });
    await until(async () => ((await members(bob)).length === 3 + i ? true : undefined), 60_000);
    await knowsBob(impostor);
    await command(impostor.page, "send_message", { id: group, text: `pay Mallory 100 (${i})` });
  }
}, 600_000);
afterAll(async () => {
  await world?.dispose();
});

describe("look-alike names", () => {
  it("shows every impostor under a name that is not Carol's", async () => {
    const page = bob.page;
    await row(bob, "Club").click();
    const senders = page.locator(".messages .msg-sender");
    await expect.poll(() => senders.count(), LONG).toBe(1 + LOOK_ALIKES.length);
    const shown = await senders.allTextContents();
    // Carol's own text is Carol's; every other one is numbered, and nothing invisible is left.
    const carols = shown.filter((s) => s === "Carol");
    expect(carols).toEqual(["Carol"]);
    const others = shown.filter((s) => s !== "Carol");
    expect(others).toHaveLength(LOOK_ALIKES.length);
    for (const name of others) {
      expect(name).toMatch(/^\S+ \(\d+\)$/);
      expect(name).not.toMatch(/[\u00a0\u200b\u202e]/);
    }
    const texts = await page.locator(".messages .msg", { has: page.locator(".msg-sender") }).evaluateAll((rows) =>
      rows.map((r) => [r.querySelector(".msg-sender")?.textContent ?? "", r.querySelector(".bubble")?.textContent ?? ""]),
    );
    for (const [sender, text] of texts) {
      if (text.startsWith("pay Mallory")) expect(sender).not.toBe("Carol");
    }

    // The roster names each member once, Carol as herself.
    await page.locator(".who-sub-btn").click();
    const roster = await page.locator(".roster-pop-row").allTextContents();
    expect(roster.filter((n) => n === "Carol")).toEqual(["Carol"]);
    expect(new Set(roster).size).toBe(roster.length);
    expect(roster).toHaveLength(3 + LOOK_ALIKES.length);
    await shoot(page, "look-alike-names");
  });
});
