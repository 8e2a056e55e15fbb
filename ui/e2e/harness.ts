// The browser tests' world: one zelk-relay on loopback with TLS under a test CA made with the
// openssl CLI, one zelk-pagehost per user (each with its own data folder holding relay.json, a
// 0600 token file and the CA), and Chromium pages on those hosts. Must run inside
// scripts/with-test-env, which gives the hosts their Secret Service.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";

export const BUILD_DIR = resolve(process.env.ZELK_BUILD_DIR ?? "../build/debug");
export const RELAY_BIN = process.env.ZELK_RELAY_BIN ?? join(BUILD_DIR, "relay/zelk-relay");
export const HOST_BIN = process.env.ZELK_PAGEHOST_BIN ?? join(BUILD_DIR, "src/shell/zelk-pagehost");
export const UI_DIST = resolve("dist");
export const TOKEN = "7a656c6b2d746573742d746f6b656e2d7a656c6b2d746573742d746f6b656e21";

export function tempDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => done(port));
    });
  });
}

// Resolves with the first line of the child's standard output that matches, or fails when the
// child ends or stays silent.
function firstLine(child: ChildProcess, pattern: RegExp, what: string, ms = 20_000): Promise<RegExpMatchArray> {
  return new Promise((done, fail) => {
    let buffer = "";
    let stderr = "";
    const timer = setTimeout(() => fail(new Error(`${what} did not start in time: ${stderr}`)), ms);
    child.stderr?.on("data", (d: Buffer) => {
      stderr += d.toString();
    });
    const onData = (d: Buffer) => {
      buffer += d.toString();
      for (const line of buffer.split("\n")) {
        const m = line.match(pattern);
        if (m) {
          clearTimeout(timer);
          child.stdout?.off("data", onData);
          done(m);
          return;
        }
      }
    };
    child.stdout?.on("data", onData);
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`${what} exited with ${code}: ${stderr}`));
    });
  });
}

function ended(child: ChildProcess): Promise<number | null> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((done) => child.once("exit", (code) => done(code)));
}

async function terminate(child: ChildProcess, viaStdin: boolean): Promise<number | null> {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const exit = ended(child);
  if (viaStdin) child.stdin?.end();
  else child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  const code = await exit;
  clearTimeout(timer);
  return code;
}

// The test CA and a certificate for localhost and 127.0.0.1 signed by it.
export interface TestCa {
  ca: string;
  cert: string;
  key: string;
}

let testCa: TestCa | null = null;
export function makeCa(): TestCa {
  if (testCa) return testCa;
  const d = tempDir("zelk-ca-");
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const openssl = (args: string[]) => execFileSync("openssl", args, { stdio: "ignore" });
  writeFileSync(
    join(d, "server.ext"),
    "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n" +
      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n",
  );
  openssl(["req", "-x509", ...ec, "-keyout", join(d, "ca.key"), "-out", join(d, "ca.pem"), "-days", "3",
    "-subj", "/CN=zelk-test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  openssl(["req", ...ec, "-keyout", join(d, "server.key"), "-out", join(d, "server.csr"), "-subj", "/CN=localhost"]);
  openssl(["x509", "-req", "-in", join(d, "server.csr"), "-CA", join(d, "ca.pem"), "-CAkey", join(d, "ca.key"),
    "-CAcreateserial", "-out", join(d, "server.pem"), "-days", "3", "-extfile", join(d, "server.ext")]);
  testCa = { ca: join(d, "ca.pem"), cert: join(d, "server.pem"), key: join(d, "server.key") };
  return testCa;
}

// One zelk-relay with TLS on a fixed port, so that it can be stopped and started again under
// the URL the hosts were given. Its inboxes live in an SQLite file and survive a restart.
export class Relay {
  private child: ChildProcess | null = null;
  private constructor(
    readonly tlsPort: number,
    private readonly dir: string,
    private readonly extraArgs: string[],
  ) {}

  // `extraArgs` go to the relay as they stand (its bounds, for instance "--inbox-max-count").
  static async start(extraArgs: string[] = []): Promise<Relay> {
    const dir = tempDir("zelk-relay-");
    writeFileSync(join(dir, "token"), TOKEN, { mode: 0o600 });
    const relay = new Relay(await freePort(), dir, extraArgs);
    await relay.launch();
    return relay;
  }

  get url(): string {
    return `https://localhost:${this.tlsPort}`;
  }

  get running(): boolean {
    return this.child !== null;
  }

  private async launch(): Promise<void> {
    const ca = makeCa();
    const child = spawn(
      RELAY_BIN,
      ["--token-file", join(this.dir, "token"), "--port", "0", "--tls-port", String(this.tlsPort),
        "--cert", ca.cert, "--key", ca.key, "--db", join(this.dir, "relay.db"), "--exit-on-stdin-eof",
        ...this.extraArgs],
      { stdio: ["pipe", "pipe", "pipe"] },
    );
    await firstLine(child, /zelk-relay listening/, "zelk-relay");
    this.child = child;
  }

  async stop(): Promise<void> {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    await terminate(child, true);
  }

  async restart(): Promise<void> {
    await this.stop();
    // The port was just released; a new listener may need a moment to get it back.
    for (let i = 0; ; i++) {
      try {
        await this.launch();
        return;
      } catch (e) {
        if (i >= 20) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export interface HostOptions {
  version?: string;
  // Where the host's updater looks for releases: the manifest's https URL, the minisign public
  // key file, and the CA that signed the update server's certificate.
  update?: { endpoint: string; pubkeyFile: string; caFile: string };
}

// One user's native side: a zelk-pagehost on a fixed loopback port (so the page's origin, and
// with it its local storage, stays the same across restarts) with its own data folder.
export class PageHost {
  private child: ChildProcess | null = null;
  private constructor(
    readonly port: number,
    readonly dataDir: string,
  ) {}

  static async start(relay: Relay, options: HostOptions = {}): Promise<PageHost> {
    const dataDir = join(tempDir("zelk-user-"), "data");
    mkdirSync(dataDir, { mode: 0o700 });
    copyFileSync(makeCa().ca, join(dataDir, "relay-ca.pem"));
    writeFileSync(join(dataDir, "relay-token"), TOKEN, { mode: 0o600 });
    chmodSync(join(dataDir, "relay-token"), 0o600);
    writeFileSync(
      join(dataDir, "relay.json"),
      JSON.stringify({ url: relay.url, tokenFile: "relay-token", caFile: "relay-ca.pem" }),
    );
    const host = new PageHost(await freePort(), dataDir);
    await host.launch(options);
    return host;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  private async launch(options: HostOptions): Promise<void> {
    if (!existsSync(join(UI_DIST, "index.html"))) throw new Error(`the page is not built: ${UI_DIST}`);
    // The tests' own commands (a contact's body sent as given) are admitted on every test host.
    const args = ["--data-dir", this.dataDir, "--ui-dir", UI_DIST, "--port", String(this.port), "--test-hooks"];
    if (options.version) args.push("--version", options.version);
    if (options.update) {
      const u = options.update;
      args.push("--update-endpoint", u.endpoint, "--update-pubkey-file", u.pubkeyFile, "--update-ca-file", u.caFile);
    }
    const child = spawn(HOST_BIN, args, { stdio: ["ignore", "pipe", "pipe"] });
    const m = await firstLine(child, /^listening on (http:\/\/127\.0\.0\.1:\d+\/)/, "zelk-pagehost");
    if (m[1] !== this.url) throw new Error(`zelk-pagehost listens on ${m[1]}, not ${this.url}`);
    this.child = child;
  }

  async stop(): Promise<void> {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    const code = await terminate(child, false);
    if (code !== 0) throw new Error(`zelk-pagehost ended with ${code}`);
  }

  async restart(options: HostOptions = {}): Promise<void> {
    await this.stop();
    for (let i = 0; ; i++) {
      try {
        await this.launch(options);
        return;
      } catch (e) {
        if (i >= 20) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
  }

  async dispose(): Promise<void> {
    await this.stop().catch(() => {});
    rmSync(join(this.dataDir, ".."), { recursive: true, force: true });
  }
}

// A command sent through the page's own bridge, for steps whose views other parts of the page
// provide. Resolves with the answer; rejects with the native failure text.
export async function command<T>(page: Page, cmd: string, args?: Record<string, unknown>): Promise<T> {
  return page.evaluate(
    async ([name, a]) => {
      const w = window as unknown as {
        webkit: { messageHandlers: { zelk: { postMessage(m: unknown): Promise<unknown> } } };
      };
      const message = a === undefined ? { cmd: name } : { cmd: name, args: a };
      try {
        return { ok: true, value: await w.webkit.messageHandlers.zelk.postMessage(message) };
      } catch (e) {
        return { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
    },
    [cmd, args] as const,
  ).then((r) => {
    if (!r.ok) throw new Error(String((r as { error: string }).error));
    return (r as { value: T }).value;
  });
}

// Every bridge command the page sends, in order, as seen on the wire.
export function recordCommands(page: Page): string[] {
  const seen: string[] = [];
  page.on("request", (req) => {
    if (!req.url().endsWith("/__bridge") || req.method() !== "POST") return;
    try {
      seen.push(String(JSON.parse(req.postData() ?? "{}").cmd));
    } catch {
      seen.push("?");
    }
  });
  return seen;
}
