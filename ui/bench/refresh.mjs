// Main-thread cost of one refresh cycle of an open conversation with nothing new, at 100, 1,000
// and 10,000 messages, as a ratio to JSON.parse of the same get_messages answer measured in the
// same page. The page is the built one (npm run build), in Debian's Chromium; a bridge stub
// answers from memory and parses each answer from its text, as the real bridge does. Also
// reports the frame times of scrolling up through the list. The poll loop is held still (its
// first poll never answers), so each 3 s cycle is the chat's re-read alone.
//   node bench/refresh.mjs [--cycles N]
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, resolve } from "node:path";
import { chromium } from "playwright-core";

const DIST = resolve("dist");
const SIZES = [100, 1_000, 10_000];
const argCycles = process.argv.indexOf("--cycles");
const PARSES = 15;
const CYCLES = argCycles > 0 ? Number(process.argv[argCycles + 1]) : 16;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

const server = createServer(async (req, res) => {
  const path = req.url === "/" ? "/index.html" : (req.url ?? "/").split("?")[0];
  try {
    const body = await readFile(join(DIST, path));
    res.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

function messages(n) {
  const start = Date.UTC(2026, 0, 1);
  const out = [];
  for (let i = 0; i < n; i++) {
    const incoming = i % 3 !== 0;
    const ts = start + i * 600_000;
    out.push({
      n: i,
      direction: incoming ? "in" : "out",
      text: `Message ${i}: ${"some ordinary words of a chat message ".repeat(1 + (i % 4))}`.trim(),
      kind: "text",
      ts,
      recvTs: incoming ? ts + 1_500 : 0,
      delivered: !incoming,
    });
  }
  return JSON.stringify(out);
}

// Installed before the page's scripts: the bridge the page finds in the desktop shell.
function bridgeStub(answerText) {
  const convo = {
    id: "0123456789abcdef0123456789abcdef", name: "Bench", isGroup: false, members: ["Bench"],
    trust: "encrypted-verified", lastPreview: "", unread: 0, maxSeats: 2, lastTs: 1,
  };
  const fixed = {
    get_profile: { ready: true, nickname: "me" },
    list_conversations: [convo],
    list_spaces: [],
    poll: 0,
    mark_read: null,
    group_members: [],
    "app:version": "0.2.1",
    "updater:check": null,
    report_update: null,
  };
  window.__bench = { getMessages: 0, answerText };
  window.webkit = {
    messageHandlers: {
      zelk: {
        postMessage(msg) {
          // The poll loop waits for each poll to end: one that never ends leaves the chat's
          // re-read as the only timer, so the figures hold that cycle alone.
          if (msg.cmd === "poll") return new Promise(() => {});
          if (msg.cmd === "get_messages") {
            window.__bench.getMessages++;
            console.timeStamp("zelk-reread");
            return Promise.resolve(JSON.parse(window.__bench.answerText));
          }
          return Promise.resolve(JSON.parse(JSON.stringify(fixed[msg.cmd] ?? null)));
        },
      },
    },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Traces CYCLES re-reads and PARSES parse tasks. A re-read costs the main-thread time of the task
// that issued it plus every task that started within 50 ms after it ended (the answer, the
// comparison and any render or commit it caused); a parse costs its own task.
async function traceCycles(cdp, page) {
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel"] },
    transferMode: "ReportEvents",
  });
  const k = await page.evaluate(() => window.__bench.getMessages);
  await page.waitForFunction((x) => window.__bench.getMessages >= x, k + CYCLES + 1, {
    polling: 100,
    timeout: (CYCLES + 2) * 4_000,
  });
  await page.waitForTimeout(300);
  // The peer, measured the same way: tasks that do nothing but parse the same answer text.
  await page.evaluate(async (runs) => {
    for (let i = 0; i < runs; i++) {
      await new Promise((r) =>
        setTimeout(() => {
          console.timeStamp("zelk-parse");
          JSON.parse(window.__bench.answerText);
          r();
        }, 20),
      );
    }
  }, PARSES);
  await page.waitForTimeout(300);
  await cdp.send("Tracing.end");
  await complete;

  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
  // Top-level tasks only: "ThreadControllerImpl::RunTask" nests inside "RunTask" where both exist.
  const complete_ = onMain.filter((e) => e.ph === "X");
  const topName = complete_.some((e) => e.name === "RunTask") ? "RunTask" : "ThreadControllerImpl::RunTask";
  const tasks = complete_.filter((e) => e.name === topName).sort((a, b) => a.ts - b.ts);
  const marks = (what) =>
    onMain.filter((e) => e.name === "TimeStamp" && e.args?.data?.message === what).map((e) => e.ts);
  const taskAt = (t) => tasks.find((task) => task.ts <= t && t <= task.ts + task.dur);
  // Thread time where the trace has it, so that other processes' load does not count.
  const cost = (task) => task.tdur ?? task.dur;
  const parses = marks("zelk-parse").map(taskAt).filter(Boolean).map((task) => cost(task) / 1000);
  const out = [];
  for (const t of marks("zelk-reread").slice(1)) {
    const own = taskAt(t);
    if (!own) continue;
    const end = own.ts + own.dur;
    let us = cost(own);
    for (const task of tasks) if (task.ts > end && task.ts <= end + 50_000) us += cost(task);
    out.push(us / 1000);
  }
  return { cycles: out, parses };
}

const browser = await chromium.launch({
  executablePath: process.env.ZELK_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});

const rows = [];
for (const n of SIZES) {
  const text = messages(n);
  const context = await browser.newContext({ viewport: { width: 1040, height: 680 } });
  await context.addInitScript(bridgeStub, text);
  const page = await context.newPage();
  await page.goto(url);
  await page.locator(".messages .bubble", { hasText: `Message ${n - 1}:` }).waitFor({ state: "attached", timeout: 120_000 });
  const cdp = await context.newCDPSession(page);
  await page.waitForTimeout(4_000); // the first load settles
  const { cycles, parses } = await traceCycles(cdp, page);
  const cycleMs = { min: Math.min(...cycles), median: median(cycles) };
  const parseMs = { min: Math.min(...parses), median: median(parses) };

  // Scroll up from the end, 300px a frame for 120 frames (bringing in earlier entries on the way).
  const frames = await page.evaluate(async () => {
    const list = document.querySelector(".messages");
    const times = [];
    let last = performance.now();
    for (let i = 0; i < 120; i++) {
      list.scrollTop = Math.max(0, list.scrollTop - 300);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    return { median: times[60], worst: times[times.length - 1] };
  });

  const rendered = await page.locator(".messages .bubble").count();
  rows.push({ n, kib: Math.round(text.length / 1024), cycleMs, parseMs, frames, rendered, cycles });
  await context.close();
}
await browser.close();
server.close();

console.log("refresh cycle of the open chat with nothing new: main-thread time of the re-read and what follows it");
console.log(`(${CYCLES} cycles), against a task parsing the same answer text in the same page (${PARSES} runs);`);
console.log("thread time of the tasks from a trace; min and median");
console.log("messages  answer KiB  cycle ms min/med  parse ms min/med  ratio min/med  scroll frame med/worst ms  bubbles after scrolling");
const f2 = (a, b) => `${a.toFixed(2)}/${b.toFixed(2)}`;
for (const r of rows) {
  console.log(
    [
      String(r.n).padStart(8),
      String(r.kib).padStart(10),
      f2(r.cycleMs.min, r.cycleMs.median).padStart(17),
      f2(r.parseMs.min, r.parseMs.median).padStart(17),
      f2(r.cycleMs.min / r.parseMs.min, r.cycleMs.median / r.parseMs.median).padStart(14),
      f2(r.frames.median, r.frames.worst).padStart(26),
      String(r.rendered).padStart(23),
    ].join("  "),
  );
}
console.log("\nevery cycle, ms");
for (const r of rows) console.log(`${String(r.n).padStart(8)}  ${r.cycles.map((c) => c.toFixed(2)).join(" ")}`);
