// The dashboard's figures, beside the status page at "/" (its peer: the other
// page the agent serves) in the same run, against real agents on loopback
// with 14 days of minute samples in their history:
//
//   bytes    the first view's transfer (every asset, gzip) as Chromium
//            counted it on the wire, and the build's manifest
//   render   navigation start to every card and chart drawn, headless
//            Chromium, a fresh profile per run; median of 10
//   redraw   one history chart given 20,160 points x 4 series
//   cpu      the agent's processor time while a tab is open and visible,
//            while it is hidden, and with no tab, over --minutes
//
//   node bench/dashboard_bench.mjs --agent build/tests/brackenwatch-agent-test
//        --modules dashboard/node_modules --manifest build/src/dashboard/web/manifest.json [--minutes 10]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { Agent, chromiumArgs } from "../tests/dashboard/fixture.mjs";

const opt = Object.fromEntries(process.argv.slice(2).join(" ").split("--").filter(Boolean).map((a) => a.trim().split(/\s+/)));
const minutes = Number(opt.minutes ?? 10);
const { chromium } = createRequire(join(resolve(opt.modules), "noop.js"))("playwright-core");
const ticks = 100;  // USER_HZ
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / ticks;  // utime + stime
};

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumArgs, headless: true });
const rows = [];
const row = (name, dashboard, peer, limit) => { rows.push({ name, dashboard, peer, limit }); console.log(`${name}: ${dashboard}${peer ? ` (status page: ${peer})` : ""}`); };

async function hide(page) {
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

async function newPage() {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  return { context, page };
}

// Bytes on the wire for one first view, headers included, as Chromium's
// network layer reports them.
async function firstViewBytes(agent, path, ready) {
  const { context, page } = await newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const sizes = new Map();
  const urls = new Map();
  cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
  cdp.on("Network.loadingFinished", (e) => sizes.set(e.requestId, e.encodedDataLength));
  await page.goto(agent.origin + path);
  await ready(page);
  await page.waitForTimeout(300);
  let assets = 0, api = 0;
  for (const [id, n] of sizes) (new URL(urls.get(id)).pathname.startsWith("/v1/") ? (api += n) : (assets += n));
  await context.close();
  return { assets, api };
}

const dashboardReady = (page) => page.waitForSelector("html[data-ready='1']", { timeout: 30000 });
const statusReady = (page) => page.waitForFunction(() => document.getElementById("mem").textContent !== "—" && document.getElementById("cpu").textContent !== "—", null, { timeout: 30000 });

// Wall time from navigation start to the page's ready point, and the
// renderer's main-thread task time up to then (what the page itself costs,
// whatever else the machine is doing).
async function renderTimes(agent, path, ready, mark) {
  const times = [], tasks = [];
  for (let i = 0; i < 10; i++) {
    const { context, page } = await newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(agent.origin + path);
    await ready(page);
    times.push(await page.evaluate(mark));
    const { metrics } = await cdp.send("Performance.getMetrics");
    tasks.push(1000 * metrics.find((m) => m.name === "TaskDuration").value);
    await context.close();
  }
  return { times, tasks };
}

const agent = await Agent.start(opt.agent, { days: 14 });
try {
  // Bytes.
  const manifest = JSON.parse(readFileSync(opt.manifest, "utf8"));
  const built = manifest.reduce((n, a) => n + a.gzipBytes, 0);
  const d = await firstViewBytes(agent, "/dashboard", dashboardReady);
  const s = await firstViewBytes(agent, "/", statusReady);
  row("first view, all assets, gzip, on the wire (KB)", (d.assets / 1024).toFixed(1), (s.assets / 1024).toFixed(1), "≤ 120");
  row("first view, all assets, gzip, as built (KB)", (built / 1024).toFixed(1), null, "≤ 120");
  row("first view, API answers (KB)", (d.api / 1024).toFixed(1), (s.api / 1024).toFixed(1), "—");

  // First full render.
  const d2 = await renderTimes(agent, "/dashboard", dashboardReady, () => performance.getEntriesByName("bw-ready")[0].startTime);
  const s2 = await renderTimes(agent, "/", statusReady, () => performance.now());
  row("first full render, median of 10 (ms)", median(d2.times).toFixed(0), `${median(s2.times).toFixed(0)}, at the check`, "≤ 300");
  row("  its main-thread task time, median of 10 (ms)", median(d2.tasks).toFixed(0), median(s2.tasks).toFixed(0), "—");
  console.log(`  dashboard runs: ${d2.times.map((x) => x.toFixed(0)).join(" ")}`);
  console.log(`  load average at the end: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);

  // Redraw with 14 days of minute samples.
  {
    const { context, page } = await newPage();
    await page.goto(agent.origin + "/dashboard");
    await dashboardReady(page);
    const r = await page.evaluate(async () => {
      const to = new Date(), from = new Date(to.getTime() - 14 * 86400e3);
      const iso = (x) => x.toISOString().replace(/\.\d+Z$/, "Z");
      const res = await fetch(`/v1/history?from=${iso(from)}&to=${iso(to)}&step=60`, { cache: "no-store" });
      const doc = await res.json();
      const { chart, columns } = document.getElementById("history-chart").bw;
      const out = { points: doc.samples.length, convert: [], draw: [], frame: [] };
      for (let i = 0; i < 7; i++) {
        const t0 = performance.now();
        const cols = columns(doc.samples);
        const t1 = performance.now();
        // uPlot draws in a microtask after setData: awaited, the figure is
        // the whole redraw (scales, paths, axes, canvas calls).
        chart.setData(cols);
        await null;
        await null;
        const t2 = performance.now();
        // And to the next frame on the screen.
        await new Promise((r) => requestAnimationFrame(() => r()));
        const t3 = performance.now();
        out.convert.push(t1 - t0);
        out.draw.push(t2 - t1);
        out.frame.push(t3 - t1);
        await new Promise((r) => setTimeout(r, 50));
      }
      return out;
    });
    await context.close();
    const m = (xs) => median(xs.slice(1)).toFixed(1);  // the first run warms the JIT
    row(`history chart redraw, ${r.points} points x 4 series (ms)`, m(r.draw), null, "≤ 50");
    row(`  the same, to the next frame (ms)`, m(r.frame), null, "—");
    row(`  building its columns from the JSON (ms)`, m(r.convert), null, "—");
  }
} finally {
  await agent.stop();
}

// Agent CPU: one agent per case, all measured over the same minutes.
if (minutes > 0) {
  const cases = [
    { name: "dashboard tab open and visible", path: "/dashboard" },
    { name: "dashboard tab hidden", path: "/dashboard", hidden: true },
    { name: "no tab", path: null },
    { name: "status page tab open (peer)", path: "/" },
  ];
  const running = [];
  for (const c of cases) {
    const a = await Agent.start(opt.agent, { days: 14 });
    let context = null;
    if (c.path) {
      let page;
      ({ context, page } = await newPage());
      await page.goto(a.origin + c.path);
      await page.waitForTimeout(3000);
      if (c.hidden) {
        // Headless Chromium keeps every tab visible; the page is told it is
        // hidden as a browser tells a background tab (the document's
        // visibility and its change event), which is what the page acts on.
        await hide(page);
        c.visibility = await page.evaluate(() => document.visibilityState);
      }
    }
    running.push({ c, a, context, start: cpuSeconds(a.child.pid), t0: performance.now() });
  }
  await new Promise((r) => setTimeout(r, minutes * 60e3));
  for (const r of running) {
    const used = cpuSeconds(r.a.child.pid) - r.start;
    const wall = (performance.now() - r.t0) / 1000;
    row(`agent CPU, ${r.c.name}${r.c.visibility ? ` (page's visibility: ${r.c.visibility})` : ""}, ${minutes} min (% of a core)`, ((100 * used) / wall).toFixed(3), null,
      r.c.name.includes("visible") ? "≤ 0.5" : r.c.hidden ? "= no tab" : "—");
    await r.context?.close();
    await r.a.stop();
  }
}
await browser.close();

console.log("\n| Row | Dashboard | Status page (peer) | Required |\n|---|---|---|---|");
for (const r of rows) console.log(`| ${r.name} | ${r.dashboard} | ${r.peer ?? "—"} | ${r.limit} |`);
