// A local update endpoint for the browser tests: an HTTPS server on loopback under the tests'
// CA that answers from a table of routes (status and body, optionally held back until the
// test lets it go), a minisign key pair made with Debian's minisign, and release manifests
// written by scripts/sign-release for a small signed package.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { join, resolve } from "node:path";
import { makeCa, tempDir } from "./harness";

export interface Route {
  status: number;
  body: string;
  // The answer waits for this before it goes out.
  hold?: Promise<void>;
}

export class UpdateServer {
  private readonly routes = new Map<string, Route>();
  readonly requests = new Map<string, number>();
  readonly dir = tempDir("zelk-updates-");
  readonly publicKeyFile = join(this.dir, "release.pub");
  private readonly secretKeyFile = join(this.dir, "release.key");

  private constructor(
    private readonly server: Server,
    readonly port: number,
  ) {}

  static async start(): Promise<UpdateServer> {
    const ca = makeCa();
    const server = createServer({ cert: readFileSync(ca.cert), key: readFileSync(ca.key) });
    const port = await new Promise<number>((done, fail) => {
      server.once("error", fail);
      server.listen(0, "127.0.0.1", () => {
        const address = server.address();
        done(typeof address === "object" && address ? address.port : 0);
      });
    });
    const updates = new UpdateServer(server, port);
    server.on("request", (req, res) => {
      const path = (req.url ?? "/").split("?")[0];
      updates.requests.set(path, (updates.requests.get(path) ?? 0) + 1);
      const route = updates.routes.get(path) ?? { status: 404, body: "not found" };
      void (route.hold ?? Promise.resolve()).then(() => {
        res.writeHead(route.status, { "content-type": "application/json" });
        res.end(route.body);
      });
    });
    execFileSync("minisign", ["-G", "-W", "-q", "-p", updates.publicKeyFile, "-s", updates.secretKeyFile], {
      stdio: "ignore",
    });
    return updates;
  }

  get manifestUrl(): string {
    return this.url("/latest.json");
  }

  url(path: string): string {
    return `https://localhost:${this.port}${path}`;
  }

  set(path: string, route: Route): void {
    this.routes.set(path, route);
  }

  // The manifest of a signed release `version` with these notes, as scripts/sign-release
  // writes it; its package is served as well.
  release(version: string, notes: string): string {
    const name = `zelkora-${version}.tar.gz`;
    const pkg = join(this.dir, name);
    writeFileSync(pkg, `not really an archive, version ${version}\n`);
    const out = join(this.dir, `latest-${version}.json`);
    execFileSync(
      resolve("..", "scripts", "sign-release"),
      ["--secret-key", this.secretKeyFile, "--package", pkg, "--version", version, "--url", this.url(`/${name}`),
        "--notes", notes, "--output", out],
      { stdio: "ignore" },
    );
    this.set(`/${name}`, { status: 200, body: readFileSync(pkg, "utf8") });
    return readFileSync(out, "utf8");
  }

  hostOptions(caFile = makeCa().ca) {
    return { endpoint: this.manifestUrl, pubkeyFile: this.publicKeyFile, caFile };
  }

  close(): Promise<void> {
    return new Promise((done) => {
      this.server.closeAllConnections();
      this.server.close(() => done());
    });
  }
}
