// A test's set of users: one relay, one browser, and per user a page host and a browser
// context (its own local storage) with the page open.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser, VIEWPORT } from "./browser";
import { command, PageHost, recordCommands, Relay, type HostOptions } from "./harness";
import type { ConversationDto } from "../src/types";

export interface User {
  name: string;
  host: PageHost;
  context: BrowserContext;
  page: Page;
  // Every bridge command the page has sent, in order (the tests' own included).
  sent: string[];
}

export class World {
  readonly users: User[] = [];
  private constructor(
    readonly relay: Relay,
    readonly browser: Browser,
  ) {}

  // `relayArgs` go to the world's relay as they stand.
  static async create(relayArgs: string[] = []): Promise<World> {
    const relay = await Relay.start(relayArgs);
    try {
      return new World(relay, await launchBrowser());
    } catch (e) {
      await relay.dispose();
      throw e;
    }
  }

  // A user whose page is open, not yet past onboarding.
  async fresh(name: string, options: HostOptions = {}, beforeLoad?: (page: Page) => Promise<void>): Promise<User> {
    const host = await PageHost.start(this.relay, options);
    const context = await this.browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error(`[${name}] page error: ${e.message}`));
    const user = { name, host, context, page, sent: recordCommands(page) };
    this.users.push(user);
    if (beforeLoad) await beforeLoad(page);
    await page.goto(host.url);
    return user;
  }

  // A user who went through onboarding with this name.
  async user(name: string, options: HostOptions = {}): Promise<User> {
    const user = await this.fresh(name, options);
    await user.page.getByPlaceholder("e.g. alex").fill(name);
    await user.page.getByRole("button", { name: "Generate identity & continue" }).click();
    await user.page.locator(".sidebar").waitFor();
    return user;
  }

  async dispose(): Promise<void> {
    for (const u of this.users) {
      await u.context.close().catch(() => {});
      await u.host.dispose();
    }
    await this.browser.close().catch(() => {});
    await this.relay.dispose();
  }
}

export async function conversations(user: User): Promise<ConversationDto[]> {
  return command<ConversationDto[]>(user.page, "list_conversations");
}

// Two users with a one-to-one conversation between them: `a` makes the invite, `b` redeems it
// (through the adapter: the New view is another part of the page). Each side's conversation is
// named after the other. Resolves once both pages list it.
export async function connect(a: User, b: User): Promise<{ aId: string; bId: string }> {
  const invite = await command<{ link: string }>(a.page, "create_invite", { label: b.name });
  const bId = await command<string>(b.page, "redeem_invite", { link: invite.link, label: a.name });
  const aId = await until(async () => (await conversations(a)).find((c) => c.name === b.name)?.id, 45_000);
  return { aId, bId };
}

// The first value of `read` that is not undefined, read again every 300 ms for up to `ms`.
export async function until<T>(read: () => Promise<T | undefined>, ms: number): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`nothing came within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

export function row(user: User, name: string) {
  return user.page.locator(".convo", { has: user.page.locator(".convo-name", { hasText: new RegExp(`^#?${name}$`) }) });
}

// Plays a contact whose client sends what the engine never writes: `body` is posted as given, as
// one encrypted frame to the member of the one-to-one conversation `id` of `from`.
export async function sendBody(from: User, id: string, body: string): Promise<void> {
  await command(from.page, "test:send_body", { id, body });
}
