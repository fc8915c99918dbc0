// Drives the status page in headless Chromium and checks what a person sees:
// the cards, the health-watch list, the "Watching" summary, the preset,
// backup and restore tools, the error box, and the poll timers.
//
//   node page_test.mjs <status.html> <output folder>
//     serves the page with a small stand-in for the agent's API on 127.0.0.1
//     (a free port) and runs every check, exact texts included;
//   node page_test.mjs --live <agent origin> <output folder> [--token]
//     runs the checks that hold for any agent against a running one (its
//     certificate is not verified); with --token the agent has an access
//     token configured and only the error-box check runs.
//
// Screenshots go to the output folder. Exits 77 (skipped) when Chromium,
// playwright-core or a recent enough node is missing.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const chromiumPath = process.env.BW_CHROMIUM ?? "/usr/bin/chromium";
let chromium;
if (Number(process.versions.node.split(".")[0]) < 20) {
  console.log(`SKIP: playwright-core needs node 20 or later, this is ${process.version}`);
  process.exit(77);
}
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("SKIP: playwright-core is not installed (scripts/install-deps.sh installs it)");
  process.exit(77);
}
if (!existsSync(chromiumPath)) {
  console.log(`SKIP: no Chromium at ${chromiumPath}`);
  process.exit(77);
}

const args = process.argv.slice(2);
const live = args[0] === "--live";
const liveToken = live && args.includes("--token");
const [pagePath, outDir = join(tmpdir(), "bw-statuspage")] = live ? [null, args[2]] : args;
mkdirSync(outDir, { recursive: true });

const GiB = 1024 ** 3;
const kind = "brackenwatch.profile";
const presetServices = {
  server: [
    { name: "LanmanServer", severity: "high", notify: "default" },
    { name: "W32Time", severity: "high", notify: "default" },
    { name: "wuauserv", severity: "warning", notify: "default" },
    { name: "MSSQLSERVER", severity: "high", notify: "default" },
  ],
};
const presets = [
  { name: "clinic-workstation", label: "Clinic workstation", description: "Print spooler, Windows Update and time sync — what a front-desk / exam-room PC needs." },
  { name: "server", label: "Server", description: "File sharing, time sync, Windows Update and a database service — for an always-on server." },
  { name: "solo-prosumer", label: "Solo / prosumer", description: "Windows Defender, Windows Update and the print spooler — sensible defaults for a personal machine." },
];

// What the stand-in answers; tests change it.
const state = {
  token: false,
  disks: [{ mount: "/", totalBytes: 500 * GiB, freeBytes: 300 * GiB, usedBytes: 200 * GiB, usedPercent: 40 }],
  healthWatchEnabled: true,
  profile: {
    schemaVersion: 1, kind,
    health: { watchedServices: [{ name: "Spooler", severity: "high" }], watchedTasks: [{ name: "\\Backup" }, { name: "\\Report" }] },
    sensors: {}, collection: { mode: "on-demand", intervalSeconds: 60, retentionDays: 14 },
  },
};
const seen = [];  // every API request: method, url, authorization header

function answer(res, status, doc) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(doc) + "\n");
}

function api(req, res, body) {
  const url = new URL(req.url, "http://x");
  const path = url.pathname;
  if (path === "/v1/health") {
    return answer(res, 200, { name: "Brackenwatcher Agent", version: "0.6.0", protocol: 2, status: "ok", startedAt: "2026-01-01T00:00:00Z", uptimeSeconds: 42, host: { hostname: "clinic-pc-07", platform: "linux", arch: "amd64" }, capabilities: [], mode: "on-demand" });
  }
  if (state.token) return answer(res, 401, { error: "unauthorized" });
  if (path === "/v1/diagnostics") {
    return answer(res, 200, {
      generatedAt: "2026-01-01T00:00:00Z",
      os: { platform: "linux", release: "12.5", type: "Linux", arch: "amd64", hostname: "clinic-pc-07" },
      uptimeSeconds: 2 * 86400 + 5 * 3600 + 3 * 60,
      cpu: { model: "Test CPU @ 3.00GHz", cores: 8, speedMHz: 3000, loadAvg: [2, 1, 0.5] },
      memory: { totalBytes: 16 * GiB, freeBytes: 10 * GiB, usedBytes: 6 * GiB, usedPercent: 37.5 },
      disks: state.disks,
      network: [{ name: "lo" }, { name: "eth0" }, { name: "wlan0" }],
    });
  }
  if (path === "/v1/health-watch") {
    return answer(res, 200, {
      enabled: state.healthWatchEnabled, pollSeconds: 60, summary: {},
      watches: [
        { name: "Spooler", kind: "service", status: "offline", detail: "stopped", severity: "high", lastChecked: 1, alertedAt: 0 },
        { name: "\\Backup", kind: "task", status: "ok", detail: "ok", severity: "high", lastChecked: 1, alertedAt: 0 },
        { name: "\\Report", kind: "task", status: "pending", detail: "not yet checked", severity: "high", lastChecked: 0, alertedAt: 0 },
      ],
      generatedAt: "2026-01-01T00:00:00Z",
    });
  }
  if (path === "/v1/profile/presets") return answer(res, 200, { presets });
  if (path === "/v1/profile" && req.method === "GET") return answer(res, 200, state.profile);
  if (path === "/v1/profile" && req.method === "POST") {
    let doc;
    try { doc = JSON.parse(body); } catch { return answer(res, 400, { error: "invalid_profile" }); }
    if (doc === null || typeof doc !== "object" || Array.isArray(doc)) return answer(res, 400, { error: "invalid_profile" });
    if (doc.kind && doc.kind !== kind) return answer(res, 400, { error: "not_a_brackenwatch_profile" });
    if (url.searchParams.get("mode") !== "replace" || req.headers["content-type"] !== "application/json") {
      return answer(res, 400, { error: "test: expected a replace import of JSON" });
    }
    state.profile = { ...state.profile, health: doc.health ?? {} };
    return answer(res, 200, state.profile);
  }
  if (path.startsWith("/v1/profile/preset/") && req.method === "POST") {
    const services = presetServices[decodeURIComponent(path.slice("/v1/profile/preset/".length))];
    if (!services) return answer(res, 404, { error: "unknown_preset" });
    const current = state.profile.health.watchedServices ?? [];
    const merged = [...current];
    for (const s of services) if (!merged.some((m) => m.name === s.name)) merged.push(s);
    state.profile = { ...state.profile, health: { ...state.profile.health, watchedServices: merged, healthPollSeconds: 60 } };
    return answer(res, 200, state.profile);
  }
  return answer(res, 404, { error: "not_found" });
}

const pageHtml = live ? "" : readFileSync(pagePath);
const server = createServer((req, res) => {
  let body = "";
  req.on("data", (chunk) => { body += chunk; });
  req.on("end", () => {
    if (req.url === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      return res.end(pageHtml);
    }
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization });
    api(req, res, body);
  });
});
if (!live) await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = live ? args[1].replace(/\/+$/, "") : `http://127.0.0.1:${server.address().port}`;
// Checks that need the stand-in's exact answers.
const cannedTest = live ? () => {} : test;

const userDataDir = mkdtempSync(join(tmpdir(), "bw-chromium-"));
let context;
before(async () => {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    acceptDownloads: true,
    ignoreHTTPSErrors: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
    viewport: { width: 1100, height: 900 },
  });
});
after(async () => {
  await context?.close();
  if (!live) server.close();
  rmSync(userDataDir, { recursive: true, force: true });
});

async function openPage(viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin) && !u.startsWith("blob:") && !u.startsWith("data:")) {
      throw new Error(`request outside the page's origin: ${u}`);
    }
  });
  return page;
}
const text = (page, sel) => page.locator(sel).innerText();

cannedTest("cards fill from the API", async () => {
  const page = await openPage();
  await page.goto(origin + "/");
  assert.equal(await page.title(), "Brackenwatcher — local agent");
  await page.waitForFunction(() => document.getElementById("host").textContent === "clinic-pc-07");
  assert.equal(await text(page, ".badge"), "● Local agent — data stays on this machine");
  assert.equal(await text(page, "#os"), "Linux 12.5 · amd64");
  assert.equal(await text(page, "#cpu"), "8 cores");
  assert.equal(await page.locator("#cpu-bar").evaluate((e) => e.style.width), "25%");
  assert.equal(await text(page, "#cpu-model"), "Test CPU @ 3.00GHz");
  assert.equal(await text(page, "#mem"), "38% used");
  assert.equal(await page.locator("#mem-bar").evaluate((e) => e.style.width), "37.5%");
  assert.equal(await text(page, "#mem-detail"), "6.0 GB / 16.0 GB");
  assert.equal((await text(page, "#disks")).replace(/\s+/g, " "), "/ 40% · 200.0 GB/500.0 GB");
  assert.equal(await text(page, "#uptime"), "2d 5h 3m");
  assert.equal(await text(page, "#ifaces"), "3");
  assert.equal(await page.locator("#error").isVisible(), false);
  await page.waitForFunction(() => !document.getElementById("ops").hidden);
  assert.deepEqual((await page.locator("#watches li").allInnerTexts()).map((t) => t.replace(/\s+/g, " ")),
    ["service: Spooler ⚠ offline", "task: \\Backup ✓ ok", "task: \\Report · pending"]);
  await page.waitForFunction(() => document.getElementById("watching").textContent !== "—");
  assert.equal(await text(page, "#watching"), "1 service · 2 tasks · every 60s");
  await page.waitForFunction(() => document.getElementById("preset").options.length === 3);
  assert.deepEqual(await page.locator("#preset option").allInnerTexts(), ["Clinic workstation", "Server", "Solo / prosumer"]);
  assert.equal(await text(page, "#preset-hint"), presets[0].description);
  await page.selectOption("#preset", "server");
  assert.equal(await text(page, "#preset-hint"), presets[1].description);
  assert.match(await text(page, "footer"), new RegExp(`served by the agent on your computer \\(${origin.replace(/\./g, "\\.")}\\) and works with no internet\\.`));
  assert.match(await page.locator("footer a").getAttribute("href"), /^https?:\/\/.+\/dashboard$/);
  await page.screenshot({ path: join(outDir, "status-desktop.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page wider than a phone screen by ${overflow}px`);
  await page.screenshot({ path: join(outDir, "status-phone.png"), fullPage: true });
  await page.close();
});

cannedTest("backup, preset and restore", async () => {
  const page = await openPage();
  await page.goto(origin + "/");
  await page.waitForFunction(() => document.getElementById("watching").textContent === "1 service · 2 tasks · every 60s");
  await page.waitForFunction(() => document.getElementById("preset").options.length === 3);

  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#backup")]);
  assert.equal(download.suggestedFilename(), "brackenwatch-profile.json");
  const backupPath = join(outDir, "brackenwatch-profile.json");
  await download.saveAs(backupPath);
  const saved = readFileSync(backupPath, "utf8");
  assert.equal(saved, JSON.stringify(state.profile, null, 2));
  assert.equal(await text(page, "#msg"), "Backed up.");

  await page.selectOption("#preset", "server");
  await page.click("#apply");
  await page.waitForFunction(() => document.getElementById("msg").textContent === "Preset applied.");
  await page.waitForFunction(() => document.getElementById("watching").textContent === "5 services · 2 tasks · every 60s");

  await page.setInputFiles("#restore", backupPath);
  await page.waitForFunction(() => document.getElementById("msg").textContent === "Restored.");
  await page.waitForFunction(() => document.getElementById("watching").textContent === "1 service · 2 tasks · every 60s");
  assert.equal(await page.locator("#restore").evaluate((e) => e.value), "");

  const broken = join(outDir, "broken.json");
  for (const content of ["{not json", JSON.stringify({ kind: "something.else" })]) {
    writeFileSync(broken, content);
    await page.evaluate(() => { document.getElementById("msg").textContent = ""; });
    await page.setInputFiles("#restore", broken);
    await page.waitForFunction(() => document.getElementById("msg").textContent !== "");
    assert.equal(await text(page, "#msg"), "Restore failed — is this a Brackenwatcher profile?");
  }
  const posts = seen.filter((r) => r.method === "POST").map((r) => r.url);
  assert.deepEqual(posts, ["/v1/profile/preset/server", "/v1/profile?mode=replace", "/v1/profile?mode=replace"]);
  await page.close();
});

cannedTest("edge cases: no disks, health watch off, unknown preset", async () => {
  state.disks = [];
  state.healthWatchEnabled = false;
  const page = await openPage();
  await page.goto(origin + "/");
  await page.waitForFunction(() => document.getElementById("host").textContent === "clinic-pc-07");
  assert.equal((await text(page, "#disks")).trim(), "n/a");
  await page.waitForFunction(() => document.getElementById("preset").options.length === 3);
  assert.equal(await page.locator("#ops").isVisible(), false);
  await page.selectOption("#preset", "solo-prosumer");  // the stand-in does not know it
  await page.click("#apply");
  await page.waitForFunction(() => document.getElementById("msg").textContent === "Couldn't apply preset.");
  await page.close();
  state.disks = [{ mount: "/", totalBytes: 500 * GiB, freeBytes: 300 * GiB, usedBytes: 200 * GiB, usedPercent: 40 }];
  state.healthWatchEnabled = true;
});

cannedTest("poll timers: cards every 5 s, summary every 15 s", async () => {
  const page = await openPage();
  await page.clock.install();
  await page.goto(origin + "/");
  await page.waitForFunction(() => document.getElementById("watching").textContent !== "—");
  const count = (path) => seen.filter((r) => r.url === path).length;
  const health0 = count("/v1/health"), profile0 = count("/v1/profile"), presets0 = count("/v1/profile/presets");
  await page.clock.runFor(5000);
  await page.waitForFunction(() => true);
  await assertEventually(() => count("/v1/health") === health0 + 1 && count("/v1/health-watch") >= 1);
  assert.equal(count("/v1/profile"), profile0);
  await page.clock.runFor(10000);
  await assertEventually(() => count("/v1/health") === health0 + 3 && count("/v1/profile") === profile0 + 1);
  assert.equal(count("/v1/profile/presets"), presets0);
  await page.close();
});

cannedTest("with a token configured the error box shows", async () => {
  state.token = true;
  const page = await openPage({ width: 390, height: 844 });
  await page.goto(origin + "/");
  await page.waitForFunction(() => !document.getElementById("error").hidden);
  assert.equal(await text(page, "#error"), "Couldn't read the agent. Is it running on this port?");
  await page.waitForFunction(() => document.getElementById("preset").options.length === 0);
  assert.equal(await text(page, "#watching"), "—");
  assert.equal(await page.locator("#apply").isDisabled(), true);
  await page.screenshot({ path: join(outDir, "status-error-phone.png"), fullPage: true });
  await page.close();
  state.token = false;
  assert.ok(seen.every((r) => r.authorization === undefined), "a request carried an Authorization header");
});

// ---- Checks that hold for any agent --------------------------------------------

const liveTest = liveToken ? () => {} : test;
const tokenTest = live && !liveToken ? () => {} : test;
const msgIs = (page, want) => page.waitForFunction((w) => document.getElementById("msg").textContent === w, want);
const summaryOf = (page) => page.locator("#watching").innerText();
const servicesIn = (summary) => Number(summary.split(" ")[0]);

liveTest("any agent: cards and tools", async () => {
  const page = await openPage();
  await page.goto(origin + "/");
  assert.equal(await page.title(), "Brackenwatcher — local agent");
  await page.waitForFunction(() => document.getElementById("cpu").textContent !== "—");
  assert.equal(await page.locator("#error").isVisible(), false);
  assert.notEqual(await text(page, "#host"), "");
  assert.match(await text(page, "#os"), /^Linux .* · amd64$/);
  assert.match(await text(page, "#cpu"), /^\d+ cores$/);
  assert.match(await text(page, "#mem"), /^\d+% used$/);
  assert.match(await text(page, "#mem-detail"), /^\d+(\.\d)? [KMGT]?B \/ \d+(\.\d)? [KMGT]?B$/);
  assert.match(await text(page, "#uptime"), /^(\d+d )?(\d+h )?\d+m$/);
  assert.match(await text(page, "#ifaces"), /^\d+$/);
  await page.waitForFunction(() => document.getElementById("preset").options.length === 3);
  await page.waitForFunction(() => document.getElementById("watching").textContent !== "—");
  const before = await summaryOf(page);
  assert.match(before, /^\d+ services? · \d+ tasks? · every \d+s$/);

  // Back up, apply the server preset, restore the backup.
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#backup")]);
  assert.equal(download.suggestedFilename(), "brackenwatch-profile.json");
  const backupPath = join(outDir, "live-backup.json");
  await download.saveAs(backupPath);
  const backup = JSON.parse(readFileSync(backupPath, "utf8"));
  assert.equal(backup.kind, "brackenwatch.profile");
  await msgIs(page, "Backed up.");

  await page.selectOption("#preset", "server");
  await page.click("#apply");
  await msgIs(page, "Preset applied.");
  await page.waitForFunction((b) => document.getElementById("watching").textContent !== b, before);
  assert.ok(servicesIn(await summaryOf(page)) >= 4, await summaryOf(page));
  await page.screenshot({ path: join(outDir, "live-after-preset.png"), fullPage: true });

  await page.setInputFiles("#restore", backupPath);
  await msgIs(page, "Restored.");
  await page.waitForFunction((b) => document.getElementById("watching").textContent === b, before);

  const broken = join(outDir, "live-broken.json");
  writeFileSync(broken, "{ this is not a profile");
  await page.setInputFiles("#restore", broken);
  await msgIs(page, "Restore failed — is this a Brackenwatcher profile?");
  await page.screenshot({ path: join(outDir, "live-desktop.png"), fullPage: true });
  await page.close();
});

tokenTest("any agent: with a token configured the error box shows", async () => {
  if (!live) state.token = true;
  const page = await openPage({ width: 390, height: 844 });
  await page.goto(origin + "/");
  await page.waitForFunction(() => !document.getElementById("error").hidden);
  assert.equal(await text(page, "#error"), "Couldn't read the agent. Is it running on this port?");
  await page.waitForTimeout(300);
  assert.equal(await page.locator("#preset option").count(), 0);
  assert.equal(await text(page, "#watching"), "—");
  await page.screenshot({ path: join(outDir, "live-token-phone.png"), fullPage: true });
  await page.close();
  if (!live) state.token = false;
});

async function assertEventually(check, ms = 3000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}
