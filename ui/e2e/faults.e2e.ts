// What contacts and late answers do to the page, against the real native side: a contact whose
// client sends times no date can show, a view that fails to render, a contact's bad mesh links
// beside other contacts' texts, a roster read held back while the user switches chats, and the
// end of the list after an own send while its rows still change height; and an update whose
// release notes are a long changelog, whose install then fails.
import { randomBytes } from "node:crypto";
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { command } from "./harness";
import { shoot } from "./shots";
import { UpdateServer } from "./update-server";
import { connect, row, sendBody, until, World, type User } from "./world";
import type { ConversationDto, MessageDto } from "../src/types";

const LONG = { timeout: 60_000, interval: 300 };
const hex = (bytes: number) => randomBytes(bytes).toString("hex");

let world: World;
let ann: User;
let ben: User;
let annBen = "";
let benAnn = "";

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

const send = (u: User, id: string, text: string) => command<MessageDto>(u.page, "send_message", { id, text });

async function open(u: User, name: string) {
  await row(u, name).click();
  await expect.poll(() => u.page.locator(".main-header .who").textContent(), LONG).toBe(name);
}

// Holds the answers of one command (those whose request `matches`) until `release` is called;
// everything else passes.
async function holdAnswers(page: Page, matches: (cmd: string, args: Record<string, unknown>) => boolean) {
  let release: () => void = () => {};
  const gate = new Promise<void>((r) => (release = r));
  let held = 0;
  let releasing = false;
  const inFlight: Promise<void>[] = [];
  const handler = async (route: Route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (releasing || !matches(String(body.cmd), body.args ?? {})) return route.continue();
    held++;
    const done = (async () => {
      const answer = await route.fetch();
      await gate;
      await route.fulfill({ response: answer });
    })();
    inFlight.push(done);
    await done;
  };
  await page.route("**/__bridge", handler);
  return {
    held: () => held,
    // Lets the held answers go, and only then stops holding.
    release: async () => {
      releasing = true;
      release();
      await Promise.all(inFlight);
      await page.unroute("**/__bridge", handler);
    },
  };
}

describe("times no date can show", () => {
  it("shows a chat whose contact sent such times, after a reload and a restart of the native side too", async () => {
    const far = [
      `{"text":"boom","ts":9000000000000000,"type":"text","v":1}`,
      `{"text":"boom max","ts":18446744073709551615,"type":"text","v":1}`,
      `{"link":"zelk://invite/relay|${hex(16)}|${hex(16)}|${hex(32)}","name":"Far trip","ts":10000000000000000,"type":"group_invite","v":1}`,
    ];
    for (const body of far) await sendBody(ben, benAnn, body);
    await until(async () => {
      const got = await command<MessageDto[]>(ann.page, "get_messages", { id: annBen });
      return got.filter((m) => m.direction === "in").length >= 3 ? true : undefined;
    }, 60_000);
    // Its time puts the conversation first: it is the one the page opens at start.
    const first = (await command<ConversationDto[]>(ann.page, "list_conversations"))[0];
    expect(first.id).toBe(annBen);

    const { page } = ann;
    const shown = async () => {
      await expect.poll(() => page.locator(".messages .bubble", { hasText: /^boom max$/ }).count(), LONG).toBe(1);
      expect(await page.locator(".sidebar").count()).toBe(1);
      expect(await page.locator(".messages .bubble", { hasText: /^boom$/ }).count()).toBe(1);
      expect(await page.locator(".messages .invite-card", { hasText: "Join Far trip" }).count()).toBe(1);
      // Each far time has the fixed texts: time, day separator, tooltip.
      const times = await page.locator(".messages .msg.them .msg-time > span[title]").evaluateAll((els) =>
        els.map((e) => [e.textContent, e.getAttribute("title")]),
      );
      expect(times.filter(([t]) => t === "--:--")).toHaveLength(3);
      for (const [t, title] of times) if (t === "--:--") expect(title).toBe("Sent at an unknown time");
      expect(await page.locator(".messages .day-sep", { hasText: "Unknown date" }).count()).toBeGreaterThan(0);
    };
    await open(ann, "Ben");
    await shown();
    await shoot(page, "chat-far-times");
    await page.reload();
    await shown();
    await ann.host.restart();
    await page.reload();
    await shown();
    // The other views of the chat still work: sending goes on.
    await page.locator(".composer textarea").fill("still here");
    await page.locator(".composer textarea").press("Enter");
    await expect.poll(() => page.locator(".messages .msg.me .bubble", { hasText: "still here" }).count(), LONG).toBe(1);
  });

  it("keeps the sidebar usable when a view fails to render", async () => {
    // No answer of the native side makes a view throw: a message whose text is no text stands in
    // for whatever might, on the way from the host to the page.
    const { page } = ann;
    const crew = await command<{ conversation: ConversationDto }>(page, "create_group", { name: "Quiet", members: [] });
    await expect.poll(() => row(ann, "Quiet").count(), LONG).toBe(1);
    const broken = async (route: Route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.cmd !== "get_messages" || body.args?.id !== crew.conversation.id) return route.continue();
      const value = [{ n: 0, direction: "in", text: { not: "a text" }, kind: "text", ts: 1, recvTs: 1, delivered: false }];
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
    };
    await page.route("**/__bridge", broken);
    await row(ann, "Quiet").click();
    await expect.poll(() => page.locator(".view-failed").count(), LONG).toBe(1);
    expect(await page.locator(".view-failed h2").textContent()).toBe("This view could not be shown");
    expect(await page.locator(".sidebar").count()).toBe(1);
    await shoot(page, "view-failed");
    // Another chat opens from the sidebar; the settings too.
    await open(ann, "Ben");
    expect(await page.locator(".view-failed").count()).toBe(0);
    await page.getByRole("button", { name: "Settings" }).click();
    await expect.poll(() => page.locator(".settings-page").count(), LONG).toBe(1);
    await page.unroute("**/__bridge", broken);
    // Back to the chat that failed: with sound answers it shows.
    await row(ann, "Quiet").click();
    await expect.poll(() => page.locator(".main-header .who").textContent(), LONG).toBe("Quiet");
    expect(await page.locator(".view-failed").count()).toBe(0);
  });
});

// The horizontal extent, as drawn, of each piece of the element's text (its first occurrence),
// read character by character so that it holds however the line was reordered.
async function extents(page: Page, selector: string, pieces: string[]) {
  return page.locator(selector).evaluate((root, pieces) => {
    const nodes: { node: Text; start: number }[] = [];
    let all = "";
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n !== null; n = walker.nextNode()) {
      nodes.push({ node: n as Text, start: all.length });
      all += n.textContent ?? "";
    }
    return pieces.map((piece) => {
      const at = all.indexOf(piece);
      if (at < 0) throw new Error(`no ${piece} in ${all}`);
      let left = Infinity;
      let right = -Infinity;
      for (let i = at; i < at + piece.length; i++) {
        const t = nodes.filter((x) => x.start <= i).pop()!;
        const range = document.createRange();
        range.setStart(t.node, i - t.start);
        range.setEnd(t.node, i - t.start + 1);
        for (const r of range.getClientRects()) {
          if (r.width === 0) continue;
          left = Math.min(left, r.left);
          right = Math.max(right, r.right);
        }
      }
      return { left, right };
    });
  }, pieces);
}

describe("what contacts name and write", () => {
  it("draws names and texts apart: a bidi override in one reorders nothing beside it", async () => {
    const { page } = ann;
    // The names come from both ends: the member's, as Ann typed it for the ticket; the group's
    // and the text, from Ben's side.
    const made = await command<{ conversation: ConversationDto; tickets: string[] }>(page, "create_group", {
      name: "Deck",
      members: ["\u202Eevil"],
    });
    const benDeck = await command<string>(ben.page, "redeem_invite", { link: made.tickets[0], label: "Ann" });
    await until(async () => {
      const mine = (await command<ConversationDto[]>(page, "list_conversations")).find((c) => c.id === made.conversation.id);
      return mine && mine.members.length === 1 ? true : undefined;
    }, 60_000);
    await command<MessageDto>(ben.page, "send_message", { id: benDeck, text: "\u202Epay Mallory 100" });
    await command<MessageDto>(ben.page, "send_message", { id: benDeck, text: "\u05E9\u05DC\u05D5\u05DD!" });
    await open(ann, "Deck");
    const bubble = page.locator(".messages .msg.them .bubble", { hasText: "Mallory" });
    await expect.poll(() => page.locator(".messages .msg.them .bubble").count(), LONG).toBe(2);
    await expect.poll(() => bubble.count(), LONG).toBe(1);

    // The roster line: the name, then the marker after it, drawn in that order.
    const [name, marker] = await extents(page, ".main-header .who-sub", ["evil", "▾"]);
    expect(marker.left).toBeGreaterThanOrEqual(name.right - 0.5);
    // The sender line and the text stay inside their own boxes, and the time line under the
    // text keeps its order: sent time, then the received time.
    const row = page.locator(".messages .msg.them", { has: page.locator(".bubble", { hasText: "Mallory" }) });
    const time = await row.locator(".msg-time").evaluate((el) => el.id || (el.id = "bidi-time"));
    const [sent, recd] = await extents(page, `#${time}`, [(await row.locator(".msg-time > span").first().textContent())!, "recd"]);
    expect(recd.left).toBeGreaterThanOrEqual(sent.right - 0.5);
    const box = (await bubble.boundingBox())!;
    const text = await bubble.evaluate((el) => el.id || (el.id = "bidi-text"));
    const [drawn] = await extents(page, `#${text}`, ["pay Mallory 100"]);
    expect(drawn.left).toBeGreaterThanOrEqual(box.x);
    expect(drawn.right).toBeLessThanOrEqual(box.x + box.width);
    // A text takes its direction from its own letters: a right-to-left one ends at the left,
    // with its mark there, whatever the page's direction.
    const hebrew = page.locator(".messages .msg.them .bubble", { hasText: "!" });
    await expect.poll(() => hebrew.count(), LONG).toBe(1);
    const rtl = await hebrew.evaluate((el) => el.id || (el.id = "bidi-rtl"));
    const [word, mark] = await extents(page, `#${rtl}`, ["\u05E9\u05DC\u05D5\u05DD", "!"]);
    expect(mark.right).toBeLessThanOrEqual(word.left + 0.5);
    // The roster open: its rows are one name each.
    await page.locator(".who-sub-btn").click();
    await expect.poll(() => page.locator(".roster-pop-row").allTextContents()).toEqual(["you", "\u202Eevil"]);
    await shoot(page, "chat-bidi-names");
    await page.locator(".who-sub-btn").click();
  });

  it("shows when a card came whose own time no date can show, as it does for a text", async () => {
    const link = () => `zelk://invite/relay|${hex(16)}|${hex(16)}|${hex(32)}`;
    const cards = [
      { text: "Join Far cove", body: { link: link(), name: "Far cove", ts: 10000000000000000, type: "group_invite", v: 1 } },
      {
        text: "Join #far in Far hall",
        body: {
          admins: [],
          channel_name: "far",
          link: link(),
          owner: hex(32),
          space_id: hex(16),
          space_name: "Far hall",
          ts: 18446744073709551615,
          type: "space_channel_invite",
          v: 1,
        },
      },
      { text: "Join Near cove", body: { link: link(), name: "Near cove", ts: Date.now(), type: "group_invite", v: 1 } },
    ];
    // The largest time goes as written: a JS number would round it.
    for (const c of cards) await sendBody(ben, benAnn, JSON.stringify(c.body).replace("18446744073709552000", "18446744073709551615"));
    const { page } = ann;
    await open(ann, "Ben");
    const times: string[] = [];
    for (const c of cards) {
      const row = page.locator(".messages .msg.them", { has: page.locator(".invite-card", { hasText: c.text }) });
      await expect.poll(() => row.count(), LONG).toBe(1);
      times.push((await row.locator(".msg-time").textContent()) ?? "");
      if (c.text.includes("Far")) {
        expect(await row.locator(".msg-time .recv").getAttribute("title")).toMatch(/^Received /);
      }
    }
    const recd = /^--:-- · recd \d{2}:\d{2}( [AP]M)?$/;
    expect(times[0]).toMatch(recd);
    expect(times[1]).toMatch(recd);
    // A card whose own time shows keeps only that time.
    expect(times[2]).toMatch(/^\d{2}:\d{2}( [AP]M)?$/);
    await page.locator(".messages .invite-card", { hasText: "Near cove" }).scrollIntoViewIfNeeded();
    await shoot(page, "chat-card-received-time");
  });
});

describe("a contact's bad mesh links", () => {
  it("leave the other contacts' texts to arrive in the same poll, with no offline strip", async () => {
    const cat = await world.user("Cat");
    const dan = await world.user("Dan");
    const { bId: catAnn, aId: annCat } = await connect(ann, cat);
    const { bId: danAnn, aId: annDan } = await connect(ann, dan);
    const { page } = ann;
    const strip = page.locator(".offline-strip");
    await expect.poll(() => row(ann, "Dan").count(), LONG).toBe(1);

    // Every answer of poll as the page got it.
    const answers: unknown[] = [];
    page.on("response", async (r) => {
      if (!r.url().endsWith("/__bridge") || JSON.parse(r.request().postData() ?? "{}").cmd !== "poll") return;
      answers.push(await r.json().catch(() => null));
    });
    const badLink = () =>
      JSON.stringify({
        from: hex(32),
        from_name: "x",
        link: `zelk://invite/relay|${hex(16)}|${hex(16)}|${hex(32)}`,
        ts: Date.now(),
        type: "mesh_link",
        v: 1,
      });
    for (let round = 1; round <= 3; round++) {
      // Ann's polls wait until the bad link and both texts are at the relay: one poll gets all.
      const hold = await holdAnswers(page, (cmd) => cmd === "poll");
      await expect.poll(() => hold.held(), LONG).toBe(1);
      const seen = answers.length;
      await sendBody(ben, benAnn, badLink());
      await send(cat, catAnn, `from Cat ${round}`);
      await send(dan, danAnn, `from Dan ${round}`);
      // The held poll was answered before these were sent; the one after it carries them.
      await hold.release();
      await expect.poll(() => answers.length, LONG).toBeGreaterThan(seen + 1);
      expect(answers[seen + 1]).toEqual({ ok: true, value: 2 });
      for (const [id, text] of [
        [annCat, `from Cat ${round}`],
        [annDan, `from Dan ${round}`],
      ]) {
        const got = await command<MessageDto[]>(page, "get_messages", { id });
        expect(got.some((m) => m.direction === "in" && m.text === text)).toBe(true);
      }
      expect(await strip.count()).toBe(0);
    }
    await open(ann, "Cat");
    await expect.poll(() => page.locator(".messages .msg.them .bubble", { hasText: "from Cat 3" }).count(), LONG).toBe(1);
    expect(await strip.count()).toBe(0);
  }, 300_000);
});

describe("the chat header", () => {
  it("never shows another conversation's members while the roster of the open one is on its way", async () => {
    const { page } = ann;
    const made = await command<{ conversation: ConversationDto; tickets: string[] }>(page, "create_group", {
      name: "Crew",
      members: ["Ben"],
    });
    const crew = made.conversation.id;
    await command<string>(ben.page, "redeem_invite", { link: made.tickets[0], label: "Ann" });
    await until(async () => ((await command<unknown[]>(page, "group_members", { id: crew })).length === 1 ? true : undefined), 60_000);
    const solo = (await command<{ conversation: ConversationDto }>(page, "create_group", { name: "Solo", members: [] }))
      .conversation.id;
    await expect.poll(() => row(ann, "Solo").count(), LONG).toBe(1);
    await expect.poll(async () => (await command<ConversationDto[]>(page, "list_conversations")).find((c) => c.id === crew)?.members, LONG).toEqual(["Ben"]);
    await open(ann, "Crew");
    const sub = page.locator(".main-header .who-sub-btn");
    await expect.poll(() => sub.textContent(), LONG).toBe("Ben ▾");

    // Each way, with the roster of the chat opened held back: what the header shows under the
    // name is that chat's, also in the popup.
    const cases = [
      { to: "Solo", id: solo, line: "just you ▾", title: "1 members", rows: ["you"] },
      { to: "Crew", id: crew, line: "Ben ▾", title: "2 members", rows: ["you", "Ben"] },
    ];
    for (const c of cases) {
      const hold = await holdAnswers(page, (cmd, args) => cmd === "group_members" && args.id === c.id);
      await row(ann, c.to).click();
      await expect.poll(() => page.locator(".main-header .who").textContent(), LONG).toBe(c.to);
      await expect.poll(() => hold.held(), LONG).toBe(1);
      for (let i = 0; i < 10; i++) {
        expect(await page.locator(".main-header .who").textContent()).toBe(c.to);
        expect(await sub.textContent()).toBe(c.line);
        await page.waitForTimeout(100);
      }
      await sub.click();
      expect(await page.locator(".roster-pop-title").textContent()).toBe(c.title);
      expect(await page.locator(".roster-pop-row").allTextContents()).toEqual(c.rows);
      await shoot(page, `chat-header-held-${c.to.toLowerCase()}`);
      await hold.release();
      await page.waitForTimeout(500);
      expect(await sub.textContent()).toBe(c.line);
      await sub.click();
    }
  });
});

describe("the end of the list after an own send", () => {
  it("stays in view while the rows change height after the send", async () => {
    const eve = await world.user("Eve");
    const { aId: annEve } = await connect(ann, eve);
    const { page } = ann;
    await expect.poll(() => row(ann, "Eve").count(), LONG).toBe(1);
    await open(ann, "Eve");
    const list = page.locator(".messages");
    const gap = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    // How far the last entry's bottom lies below the list's visible end: 0 or less is in view.
    // Scrolled to its end marker, the list shows the marker and the spacing before it.
    const lastHidden = () =>
      list.evaluate((el) => {
        const rows = el.querySelectorAll(":scope > .msg");
        const last = rows[rows.length - 1];
        const visibleEnd = el.getBoundingClientRect().top + el.clientTop + el.clientHeight;
        return last.getBoundingClientRect().bottom - visibleEnd;
      });
    // Just enough entries for the list to overflow.
    for (let i = 1; (await list.evaluate((el) => el.scrollHeight <= el.clientHeight)) && i < 60; i++) {
      await send(ann, annEve, `filler ${i}`);
      await expect.poll(() => page.locator(".messages .msg.me", { hasText: `filler ${i}` }).count(), LONG).toBe(1);
    }
    const composer = page.locator(".composer textarea");
    for (let i = 1; i <= 3; i++) {
      await composer.fill(`own ${i}`);
      await composer.press("Enter");
      await expect.poll(() => page.locator(".messages .msg.me .bubble", { hasText: `own ${i}` }).count(), LONG).toBe(1);
      await expect.poll(lastHidden, { timeout: 10_000, interval: 50 }).toBeLessThanOrEqual(0.5);
      // The last row gets taller after it was laid out (a font, an image, a late line break),
      // then the one before it: the end follows each time.
      for (const which of [-1, -2]) {
        await page.evaluate((w) => {
          const rows = document.querySelectorAll<HTMLElement>(".messages .msg.me .bubble");
          const bubble = rows[rows.length + w];
          bubble.style.paddingBottom = `${parseFloat(getComputedStyle(bubble).paddingBottom) + 26}px`;
        }, which);
        await expect.poll(lastHidden, { timeout: 10_000, interval: 50 }).toBeLessThanOrEqual(0.5);
      }
    }
    // The end marker, scrolled into view, is the list's very end: a scroll of the page's own to
    // the end then never moves the list up, which a row that grows on its way would make read as
    // the user leaving the end.
    const markerLift = () =>
      list.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
        const atEnd = el.scrollTop;
        el.lastElementChild!.scrollIntoView({ block: "end", behavior: "instant" });
        return atEnd - el.scrollTop;
      });
    expect(await markerLift()).toBeLessThanOrEqual(1);
    // Once the user scrolls up, nothing pulls the list back down.
    await list.hover();
    await page.mouse.wheel(0, -300);
    await expect.poll(gap).toBeGreaterThan(100);
    await page.evaluate(() => {
      const rows = document.querySelectorAll<HTMLElement>(".messages .msg.me .bubble");
      rows[rows.length - 1].style.paddingBottom = "60px";
    });
    await page.waitForTimeout(500);
    expect(await gap()).toBeGreaterThan(100);
  });
});

describe("the update dialog", () => {
  // A realistic changelog of about 2,000 characters.
  const notes = Array.from(
    { length: 24 },
    (_, i) => `- ${["Fixed", "Improved", "Added"][i % 3]} ${["message times", "the sidebar", "group rosters", "device links"][i % 4]}: change number ${i + 1} of this release, described in one line.`,
  ).join("\n");

  it("fits the window with long release notes: the body scrolls, the title and buttons stay in view; a failed install says so", async () => {
    expect(notes.length).toBeGreaterThan(1_900);
    const updates = await UpdateServer.start();
    try {
      updates.set("/latest.json", { status: 200, body: updates.release("0.9.0", notes) });
      // The prompt comes at start, over onboarding.
      const u = await world.fresh("Upd", { update: updates.hostOptions() });
      const { page } = u;
      const dialog = page.getByRole("dialog");
      await expect.poll(() => dialog.locator("h3").textContent(), LONG).toBe("Update available — v0.9.0");
      expect(await dialog.locator(".muted").textContent()).toBe(notes);
      for (const size of [{ width: 1040, height: 680 }, { width: 900, height: 560 }]) {
        await page.setViewportSize(size);
        const inside = async (what: string, box: { x: number; y: number; width: number; height: number } | null) => {
          expect(box, what).not.toBeNull();
          expect(box!.y, what).toBeGreaterThanOrEqual(0);
          expect(box!.x, what).toBeGreaterThanOrEqual(0);
          expect(box!.y + box!.height, what).toBeLessThanOrEqual(size.height);
          expect(box!.x + box!.width, what).toBeLessThanOrEqual(size.width);
        };
        await inside("the title", await dialog.locator("h3").boundingBox());
        await inside("Later", await dialog.getByRole("button", { name: "Later" }).boundingBox());
        await inside("Install & restart", await dialog.getByRole("button", { name: "Install & restart" }).boundingBox());
        // The notes scroll inside the dialog, to their last line.
        const body = dialog.locator(".muted");
        expect(await body.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
        await body.evaluate((el) => el.scrollTo(0, 0));
        await shoot(page, `update-long-notes-${size.width}x${size.height}`);
        await body.hover();
        await page.mouse.wheel(0, 5_000);
        await expect.poll(() => body.evaluate((el) => Math.ceil(el.scrollTop + el.clientHeight) >= el.scrollHeight)).toBe(true);
        await shoot(page, `update-long-notes-${size.width}x${size.height}-end`);
        await inside("Install & restart", await dialog.getByRole("button", { name: "Install & restart" }).boundingBox());
      }
      // The page host is no self-updating install: the install fails, and the page says so.
      await dialog.getByRole("button", { name: "Install & restart" }).click();
      await expect.poll(() => dialog.locator("h3").textContent(), LONG).toBe("Couldn't install the update");
      expect(await dialog.locator(".muted").textContent()).toBe(
        "The update could not be downloaded or installed. Zelkora keeps running this version; try again later.",
      );
      await shoot(page, "update-install-failed");
      await dialog.getByRole("button", { name: "OK" }).click();
      expect(await dialog.count()).toBe(0);
      expect(await page.getByPlaceholder("e.g. alex").count()).toBe(1);
    } finally {
      await updates.close();
    }
  });
});
