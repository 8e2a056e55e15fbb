// A contact who fills its own inbox at the relay (this world's relay holds few envelopes per
// inbox) and then sends bodies whose answers the relay refuses: a device announcement in the
// one-to-one chat and a roster in a group. The failure is that contact's: the page never shows
// the offline strip, every poll succeeds, and the other contacts' texts arrive meanwhile.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { request } from "node:https";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { command, makeCa, TOKEN } from "./harness";
import { connect, row, sendBody, until, World, type User } from "./world";
import type { MessageDto } from "../src/types";

const LONG = { timeout: 60_000, interval: 300 };
const hex = (bytes: number) => randomBytes(bytes).toString("hex");
// Envelopes one inbox holds at this world's relay: a few dozen posts fill one.
const INBOX_MAX = 120;

let world: World;

beforeAll(async () => {
  world = await World.create(["--inbox-max-count", String(INBOX_MAX)]);
});
afterAll(async () => {
  await world?.dispose();
});

// One post to an inbox at the relay, from outside every user's client; the relay's status.
function post(inboxKey: string, body: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = request(
      `${world.relay.url}/inbox/${inboxKey}`,
      {
        method: "POST",
        ca: readFileSync(makeCa().ca),
        headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode ?? 0));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// `key`'s owner posts to its own inbox until the relay refuses: "inbox full".
async function fillInbox(key: string) {
  for (let i = 0; i <= INBOX_MAX; i++) {
    const frame = JSON.stringify({ route: hex(16), from: key, to: key, kind: "ctrl", epoch: 0, n: i, ciphertext: "e30=", ts: 0 });
    const status = await post(key, frame);
    if (status === 507) return;
    expect(status).toBeLessThan(300);
  }
  throw new Error("the inbox never filled");
}

const send = (u: User, id: string, text: string) => command<MessageDto>(u.page, "send_message", { id, text });

describe("a contact whose inbox is full", () => {
  it("fails only its own bodies: other contacts' texts arrive and the page stays online", async () => {
    const ann = await world.user("Ann");
    const ben = await world.user("Ben");
    const others = [await world.user("Cat"), await world.user("Dan"), await world.user("Eve")];
    const { aId: annBen, bId: benAnn } = await connect(ann, ben);
    const chats: { from: User; fromId: string; annId: string }[] = [];
    for (const other of others) {
      const { aId, bId } = await connect(ann, other);
      chats.push({ from: other, fromId: bId, annId: aId });
    }
    // Ann's group with Ben and two seats still free.
    const made = await command<{ conversation: { id: string }; tickets: string[] }>(ann.page, "create_group", {
      name: "Crew",
      members: ["Ben", "Zed", "Yan"],
    });
    const annCrew = made.conversation.id;
    const benCrew = await command<string>(ben.page, "redeem_invite", { link: made.tickets[0], label: "Ann" });
    const members = await until(async () => {
      const got = await command<{ id: string }[]>(ann.page, "group_members", { id: annCrew });
      return got.length === 1 ? got : undefined;
    }, 60_000);
    const benKey = members[0].id;
    await expect.poll(() => row(ann, "Eve").count(), LONG).toBe(1);

    const { page } = ann;
    const strip = page.locator(".offline-strip");
    const answers: { ok?: boolean }[] = [];
    page.on("response", async (r) => {
      if (!r.url().endsWith("/__bridge") || JSON.parse(r.request().postData() ?? "{}").cmd !== "poll") return;
      answers.push(await r.json().catch(() => ({ ok: false })));
    });
    await fillInbox(benKey);

    for (let round = 1; round <= 2; round++) {
      // Each answer goes to Ben's full inbox: the invite for a device of his, and the
      // introduction Ann makes for a stranger his roster names (a key larger than Ann's).
      await sendBody(ben, benAnn, JSON.stringify({ devices: [hex(32)], ts: Date.now(), type: "device_announce", v: 1 }));
      await sendBody(
        ben,
        benCrew,
        JSON.stringify({ members: [{ id: "ff".repeat(8) + hex(24), name: "Ghost" }], ts: Date.now(), type: "roster", v: 1 }),
      );
      const texts = chats.map((c) => `from ${c.from.name} ${round}`);
      for (const [i, c] of chats.entries()) await send(c.from, c.fromId, texts[i]);
      const seen = answers.length;
      for (const [i, c] of chats.entries()) {
        await until(async () => {
          const got = await command<MessageDto[]>(page, "get_messages", { id: c.annId });
          return got.some((m) => m.direction === "in" && m.text === texts[i]) ? true : undefined;
        }, 60_000);
      }
      // A poll after the texts arrived still succeeds.
      await expect.poll(() => answers.length, LONG).toBeGreaterThan(seen);
      expect(answers.filter((a) => a.ok !== true)).toEqual([]);
      expect(await strip.count()).toBe(0);
    }
    // Ben's chat still works for what is his to send.
    await send(ben, benAnn, "still here");
    await until(async () => {
      const got = await command<MessageDto[]>(page, "get_messages", { id: annBen });
      return got.some((m) => m.text === "still here") ? true : undefined;
    }, 60_000);
    expect(answers.filter((a) => a.ok !== true)).toEqual([]);
    expect(await strip.count()).toBe(0);
  }, 300_000);
});
