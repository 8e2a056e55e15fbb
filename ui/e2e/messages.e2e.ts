// The chat's message list against the real native side: what it shows is exactly the open
// conversation's messages, in order and each once, whichever conversation was open before,
// while messages arrive, in a chat long enough that only its latest part is in the page at
// first, and while the previous conversation's answer is still on its way. Also a banner that
// shows up while the list is at its end.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { command } from "./harness";
import { shoot } from "./shots";
import { connect, row, until, World, type User } from "./world";
import { WINDOW } from "../src/messages";
import type { ConversationDto, MessageDto } from "../src/types";

const LONG = { timeout: 60_000, interval: 300 };

let world: World;
let ann: User;
let ben: User;
let annBen = "";
let benAnn = "";
let annCrew = "";

beforeAll(async () => {
  world = await World.create();
  ann = await world.user("Ann");
  ben = await world.user("Ben");
  ({ aId: annBen, bId: benAnn } = await connect(ann, ben));
  await until(async () => ((await row(ben, "Ann").count()) === 1 ? true : undefined), 45_000);
});
afterAll(async () => {
  await world?.dispose();
});

interface Shown {
  side: string;
  text: string;
}

// The rows of the open chat as a reader sees them: each entry's side and text, in page order.
function shownRows(page: Page): Promise<Shown[]> {
  return page.locator(".messages").evaluate((list) =>
    Array.from(list.querySelectorAll(":scope > .msg, :scope > .sys-line"), (el) =>
      el.classList.contains("sys-line")
        ? { side: "sys", text: el.textContent ?? "" }
        : {
            side: el.classList.contains("me") ? "me" : "them",
            text: el.querySelector(".bubble > span")?.textContent ?? el.querySelector(".bubble")?.textContent ?? "",
          },
    ),
  );
}

function expected(messages: MessageDto[]): Shown[] {
  return messages.map((m) =>
    m.kind === "system" ? { side: "sys", text: m.text } : { side: m.direction === "out" ? "me" : "them", text: m.text },
  );
}

// The open chat shows the last `shown` rows of get_messages (all of them when `shown` is absent),
// none of them twice. Read together, so that a message arriving between the two reads is caught
// by the next attempt.
async function rowsMatch(u: User, id: string, shown?: number): Promise<string> {
  const [rows, messages] = await Promise.all([shownRows(u.page), command<MessageDto[]>(u.page, "get_messages", { id })]);
  const want = expected(messages);
  const tail = shown === undefined ? want : want.slice(Math.max(0, want.length - Math.max(shown, rows.length)));
  if (JSON.stringify(rows) === JSON.stringify(tail)) return "ok";
  return `shown ${rows.length} rows, expected ${tail.length} of ${want.length}`;
}

async function open(u: User, name: string) {
  await row(u, name).click();
  await expect.poll(() => u.page.locator(".main-header .who").textContent()).toBe(name);
}

async function openId(u: User): Promise<string> {
  const name = await u.page.locator(".main-header .who").textContent();
  const list = await command<ConversationDto[]>(u.page, "list_conversations");
  return list.find((c) => c.name === name)!.id;
}

const send = (u: User, id: string, text: string) => command<MessageDto>(u.page, "send_message", { id, text });

describe("the message list", () => {
  it("shows exactly the open conversation's messages across many switches between a chat and a group", async () => {
    // Written both ways, so that incoming and outgoing counters overlap.
    for (let i = 1; i <= 4; i++) {
      await send(ann, annBen, `dm from Ann ${i}`);
      await send(ben, benAnn, `dm from Ben ${i}`);
    }
    const made = await command<{ conversation: ConversationDto; tickets: string[] }>(ann.page, "create_group", {
      name: "Crew",
      members: ["Ben"],
    });
    annCrew = made.conversation.id;
    await command(ann.page, "send_group_invite", { id: annBen, link: made.tickets[0], name: "Crew" });
    const link = await until(async () => {
      const got = await command<MessageDto[]>(ben.page, "get_messages", { id: benAnn });
      return got.find((m) => m.kind === "group_invite")?.inviteLink;
    }, 60_000);
    const benCrew = await command<string>(ben.page, "redeem_invite", { link, label: "Ann" });
    await until(async () => ((await command<unknown[]>(ann.page, "group_members", { id: annCrew })).length === 1 ? true : undefined), 60_000);
    await send(ben, benCrew, "group from Ben 1");
    await send(ann, annCrew, "group from Ann 1");
    await expect.poll(() => row(ben, "Crew").count(), LONG).toBe(1);
    await expect.poll(() => row(ann, "Crew").count(), LONG).toBe(1);

    for (const u of [ann, ben]) {
      const dm = u === ann ? "Ben" : "Ann";
      for (let round = 0; round < 5; round++) {
        const name = round % 2 === 0 ? dm : "Crew";
        await open(u, name);
        const id = await openId(u);
        await expect.poll(() => rowsMatch(u, id), LONG).toBe("ok");
        // A message arriving in the open conversation, and one in the other.
        const other = u === ann ? ben : ann;
        const otherId = name === "Crew" ? (other === ben ? benCrew : annCrew) : other === ben ? benAnn : annBen;
        const otherElsewhere = name === "Crew" ? (other === ben ? benAnn : annBen) : other === ben ? benCrew : annCrew;
        await send(other, otherId, `${name} arriving ${u.name} ${round}`);
        await send(other, otherElsewhere, `elsewhere ${u.name} ${round}`);
        await expect
          .poll(async () => (await shownRows(u.page)).some((r) => r.text === `${name} arriving ${u.name} ${round}`), LONG)
          .toBe(true);
        await expect.poll(() => rowsMatch(u, id), LONG).toBe("ok");
      }
    }
    await open(ben, "Crew");
    await shoot(ben.page, "chat-group");
  }, 420_000);

  it("shows nothing of the previous conversation while the new one's messages are on their way", async () => {
    const { page } = ann;
    await open(ann, "Ben");
    await expect.poll(() => rowsMatch(ann, annBen), LONG).toBe("ok");
    // Crew's messages are held back until the test lets them go.
    let letGo: () => void = () => {};
    const held = new Promise<void>((r) => (letGo = r));
    await page.route("**/__bridge", async (r) => {
      const body = JSON.parse(r.request().postData() ?? "{}");
      if (body.cmd === "get_messages" && body.args?.id === annCrew) await held;
      await r.continue();
    });
    await row(ann, "Crew").click();
    await expect.poll(() => page.locator(".main-header .who").textContent()).toBe("Crew");
    const texts = async () => (await shownRows(page)).map((r) => r.text);
    expect(await texts()).toEqual([]);
    await page.waitForTimeout(3_500);
    expect(await texts()).toEqual([]);
    letGo();
    await page.unrouteAll({ behavior: "wait" });
    await expect.poll(() => rowsMatch(ann, annCrew), LONG).toBe("ok");
    expect((await texts()).some((t) => t.startsWith("dm from"))).toBe(false);
  });

  it("keeps a long chat's rows unique and in order as messages arrive, at the end and after older ones came in", async () => {
    // Several hundred entries, both ways.
    for (let i = 1; i <= 160; i++) await send(ann, annBen, `long ${String(i).padStart(3, "0")} from Ann`);
    for (let i = 1; i <= 160; i++) await send(ben, benAnn, `long ${String(i).padStart(3, "0")} from Ben`);
    await until(async () => {
      const got = await command<MessageDto[]>(ben.page, "get_messages", { id: benAnn });
      return got.filter((m) => m.direction === "in" && m.text.startsWith("long ")).length === 160 ? true : undefined;
    }, 120_000);
    const { page } = ben;
    await open(ben, "Ann");
    await expect.poll(() => rowsMatch(ben, benAnn, WINDOW), LONG).toBe("ok");
    const list = page.locator(".messages");

    // At the end, messages arrive one after another.
    for (let i = 1; i <= 3; i++) {
      await send(ann, annBen, `late ${i}`);
      await expect.poll(async () => (await shownRows(page)).some((r) => r.text === `late ${i}`), LONG).toBe(true);
      await expect.poll(() => rowsMatch(ben, benAnn, WINDOW), LONG).toBe("ok");
      // The list follows the new message to the end (smoothly: it may take a moment).
      await expect.poll(() => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 40)).toBe(true);
    }

    // Scrolled to the top, older entries come in; then more messages arrive.
    await list.evaluate((el) => el.scrollTo(0, 0));
    await expect.poll(async () => (await shownRows(page)).length, LONG).toBeGreaterThan(WINDOW);
    await expect.poll(() => rowsMatch(ben, benAnn, WINDOW), LONG).toBe("ok");
    for (let i = 4; i <= 5; i++) {
      await send(ann, annBen, `late ${i}`);
      await expect.poll(async () => (await shownRows(page)).some((r) => r.text === `late ${i}`), LONG).toBe(true);
      await expect.poll(() => rowsMatch(ben, benAnn, WINDOW), LONG).toBe("ok");
    }
    // Up to the first entry.
    for (;;) {
      const shown = (await shownRows(page)).length;
      if (shown >= (await command<MessageDto[]>(ben.page, "get_messages", { id: benAnn })).length) break;
      await list.evaluate((el) => el.scrollTo(0, 0));
      await expect.poll(async () => (await shownRows(page)).length, LONG).toBeGreaterThan(shown);
    }
    await expect.poll(() => rowsMatch(ben, benAnn), LONG).toBe("ok");
    const rows = await shownRows(page);
    expect(new Set(rows.map((r) => `${r.side}|${r.text}`)).size).toBe(rows.length);
  }, 420_000);

  it("never brings back an unread count the user has cleared, whichever list answer comes last", async () => {
    const { page } = ann;
    const pill = row(ann, "Ben").locator(".pill");
    // Whatever Ben's chat held unread is read first.
    await open(ann, "Ben");
    await open(ann, "Crew");
    await expect.poll(() => pill.count(), LONG).toBe(0);
    await send(ben, benAnn, "unread one");
    await send(ben, benAnn, "unread two");
    await expect.poll(() => pill.textContent(), LONG).toBe("2");
    // The next list read is answered now, while Ben's two messages are unread, and its answer
    // is held back until the user has read them and moved on.
    let letGo: () => void = () => {};
    const held = new Promise<void>((r) => (letGo = r));
    let stale = false;
    let caught: () => void = () => {};
    const seen = new Promise<void>((r) => (caught = r));
    await page.route("**/__bridge", async (r) => {
      if (!stale && JSON.parse(r.request().postData() ?? "{}").cmd === "list_conversations") {
        stale = true;
        const answer = await r.fetch();
        caught();
        await held;
        await r.fulfill({ response: answer });
        return;
      }
      await r.continue();
    });
    await seen;
    await open(ann, "Ben");
    await open(ann, "Crew");
    await expect.poll(() => pill.count(), LONG).toBe(0);
    letGo();
    await page.unrouteAll({ behavior: "wait" });
    for (let i = 0; i < 10; i++) {
      expect(await pill.count()).toBe(0);
      await page.waitForTimeout(100);
    }
  });

  it("keeps the last message in sight when the composer grows or a banner shows up at the end of the list", async () => {
    const { page } = ann;
    // Ann's chat with Ben is verified: no banner.
    await command(ann.page, "verify_safety_number", { id: annBen, matched: true });
    await open(ann, "Ben");
    await expect.poll(() => page.locator(".banner").count(), LONG).toBe(0);
    await expect.poll(() => rowsMatch(ann, annBen, WINDOW), LONG).toBe("ok");
    const list = page.locator(".messages");
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const last = page.locator(".messages > .msg").last();
    // A frame or two on a busy machine can take longer than a poll's default second.
    const SETTLE = { timeout: 5_000, interval: 50 };
    const inSight = () =>
      last.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const pane = el.parentElement!.getBoundingClientRect();
        return box.bottom <= pane.bottom + 1 && box.top >= pane.top;
      });
    await expect.poll(inSight, SETTLE).toBe(true);
    // The composer grows with a text of several lines and takes height from the list.
    const area = page.locator(".composer textarea");
    await area.fill("one\ntwo\nthree\nfour\nfive\nsix\nseven");
    await expect.poll(() => area.evaluate((el) => el.clientHeight)).toBeGreaterThan(100);
    await expect.poll(inSight, SETTLE).toBe(true);
    await area.fill("");
    // A mismatch turns it degraded: the banner comes in above the list.
    await command(ann.page, "verify_safety_number", { id: annBen, matched: false });
    await expect.poll(() => page.locator(".banner.degraded").count(), LONG).toBe(1);
    await expect.poll(inSight, SETTLE).toBe(true);
    await shoot(page, "chat-degraded-long");
  });
});
