// The dashboard in real Chromium against the real agent over HTTPS, with a
// history database filled by the fixture: what each view shows (exact figures
// of known samples), sorting and filtering, the tag edit round trip, the
// token prompt, process actions (absent without native response, confirmed
// and carried out with it on a process this test starts), the accessibility
// check, keyboard reach, the Content-Security-Policy, and that the page asks
// nothing of any other origin.
//
//   node dashboard_test.mjs <agent binary> <dashboard/node_modules> <output folder> [screenshots folder]
//
// Exits 77 (skipped) when Chromium, the modules or a recent node is missing.
import { test, after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { Agent, LATEST, chromiumArgs } from "./fixture.mjs";

const [binary, modules, outDir, shotsDir] = process.argv.slice(2);
const chromiumPath = process.env.BW_CHROMIUM ?? "/usr/bin/chromium";
if (Number(process.versions.node.split(".")[0]) < 20) {
  console.log(`SKIP: playwright-core needs node 20 or later, this is ${process.version}`);
  process.exit(77);
}
const require = createRequire(join(resolve(modules), "noop.js"));
let chromium, axeSource;
try {
  ({ chromium } = require("playwright-core"));
  axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
} catch {
  console.log(`SKIP: playwright-core or axe-core is not installed in ${modules} (the dashboard build installs them)`);
  process.exit(77);
}
if (!existsSync(chromiumPath)) {
  console.log(`SKIP: no Chromium at ${chromiumPath}`);
  process.exit(77);
}
mkdirSync(outDir, { recursive: true });
if (shotsDir) mkdirSync(shotsDir, { recursive: true });

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, headless: true });
});
after(async () => { await browser?.close(); });

// A page with everything it does recorded: requests (URL and authorization
// header), CSP violations (as the page's own event and as console text) and
// script errors.
async function openPage(agent, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport, locale: "en-GB", timezoneId: "Europe/Amsterdam" });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const seen = { requests: [], console: [], errors: [] };
  context.on("request", (r) => seen.requests.push({ url: r.url(), method: r.method(), auth: r.headers().authorization }));
  page.on("console", (m) => seen.console.push(m.text()));
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  page.seen = seen;
  page.agent = agent;
  return page;
}

async function closePage(page) {
  const csp = await page.evaluate(() => window.__csp).catch(() => []);
  const { requests, console: lines, errors } = page.seen;
  await page.context().close();
  // Nothing from any other origin, no CSP report, no script error.
  const foreign = requests.filter((r) => !r.url.startsWith(page.agent.origin + "/"));
  assert.deepEqual(foreign, [], "requests to another origin");
  assert.deepEqual(csp, [], "CSP violations");
  assert.deepEqual(lines.filter((l) => /Content Security Policy|Refused to/i.test(l)), [], "CSP console reports");
  assert.deepEqual(errors, [], "script errors");
  return requests;
}

async function go(page, view) {
  await page.goto(`${page.agent.origin}/dashboard#/${view}`);
  await page.waitForSelector("main#main");
}

async function shot(page, name, fullPage = true) {
  if (shotsDir) await page.screenshot({ path: join(shotsDir, `dashboard-${name}.png`), fullPage });
}

// axe-core in the page: no "serious" or "critical" violation.
async function checkAccessibility(page, what) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(bad, [], `accessibility of ${what}`);
}

// The page told it is hidden or shown, as a browser tells a background tab.
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

// Every visible button, link, field and summary is reached by Tab. The page
// is told it is hidden meanwhile, so that no poll redraws the list under the
// walk.
async function checkKeyboardReach(page, what) {
  await setHidden(page, true);
  await page.waitForTimeout(1500);
  const ids = await page.evaluate(() => {
    let n = 0;
    const out = [];
    for (const el of document.querySelectorAll("button, a[href], input, select, summary, [tabindex]")) {
      if (el.tabIndex < 0 || el.disabled) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0 && el.type !== "file") continue;
      el.dataset.reach = String(n++);
      out.push(el.dataset.reach);
    }
    return out;
  });
  const reached = new Set();
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < ids.length + 10 && reached.size < ids.length; i++) {
    await page.keyboard.press("Tab");
    const r = await page.evaluate(() => document.activeElement?.dataset.reach ?? null);
    if (r !== null) reached.add(r);
  }
  const missed = ids.filter((id) => !reached.has(id));
  const names = await page.evaluate((m) => m.map((id) => document.querySelector(`[data-reach="${id}"]`)?.outerHTML.slice(0, 80)), missed);
  assert.deepEqual(names, [], `not reachable by keyboard in ${what}`);
  await setHidden(page, false);
}

describe("without a token", () => {
  let agent;
  before(async () => {
    agent = await Agent.start(binary, {
      config: { monitoring: { healthWatchDisabled: true, watchedServices: [{ name: "Spooler", severity: "high" }, { name: "W32Time", severity: "warning" }] } },
    });
  });
  after(async () => { await agent?.stop(); });

  test("overview: cards, the newest sample's exact figures, ranges, zoom and hover", async () => {
    const page = await openPage(agent);
    await go(page, "overview");
    await page.waitForSelector("#cpu-now:has-text('%')");
    assert.equal(await page.textContent("#cpu-now"), "42.5 %");
    await page.waitForSelector("#history-readout b[data-key=cpuPercent]");
    const readout = async () => page.$$eval("#history-readout b", (bs) => Object.fromEntries(bs.map((b) => [b.dataset.key, b.textContent])));
    assert.deepEqual(await readout(), { cpuPercent: "42.5 %", memPercent: "61.3 %", diskPercent: "37.8 %", loadAvg1: "1.25" });
    // Every card is drawn, the chart too, and no token was asked.
    for (const id of ["card-host", "card-cpu", "card-mem", "card-disk", "card-net", "card-baseline"]) {
      assert.ok(await page.isVisible(`#${id}`), id);
    }
    assert.equal(await page.$("#token-input"), null);
    assert.ok(await page.isVisible("#history-chart canvas"));
    assert.match(await page.textContent("#history-note"), /One point per 30 s, (59|60) points/);
    // The baseline: 20 % usual processor over 14 days of aggregates.
    assert.match(await page.textContent("#card-baseline"), /cpu.*%.*20\.0 %/s);
    // Hover: the right edge of the plot is the newest bucket.
    const plot = await page.$("#history-chart .u-over");
    const box = await plot.boundingBox();
    await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
    assert.equal((await readout()).cpuPercent, "42.5 %");
    // A minute earlier: the fixture's pattern for minute 1.
    await page.mouse.move(box.x + box.width * (58 / 59), box.y + box.height / 2);
    const one = await readout();
    assert.ok(["17.5 %", "42.5 %"].includes(one.cpuPercent), one.cpuPercent);
    // Zoom by dragging the middle third; "Reset zoom" brings the window back.
    const before = await page.textContent("#history-shown");
    assert.match(before, /^Showing /);
    await page.mouse.move(box.x + box.width / 3, box.y + 40);
    await page.mouse.down();
    await page.mouse.move(box.x + (2 * box.width) / 3, box.y + 40, { steps: 5 });
    await page.mouse.up();
    assert.match(await page.textContent("#history-shown"), /^Zoomed to /);
    await page.click("text=Reset zoom");
    assert.equal(await page.textContent("#history-shown"), before);
    await shot(page, "overview");
    // 7 days and the retention: bucket widths of the window parser.
    await page.click("button:has-text('7 d')");
    await page.waitForSelector("text=/One point per 42m, 2\\d\\d points/");
    await page.click("button:has-text('retention')");
    await page.waitForSelector("text=/One point per 1h 24m, 2\\d\\d points/");
    await checkAccessibility(page, "overview");
    await checkKeyboardReach(page, "overview");
    // Hidden (as a browser tells a background tab): no polling at all; shown
    // again: the figures are read at once.
    const count = () => page.seen.requests.filter((r) => r.url.includes("/v1/")).length;
    await setHidden(page, true);
    await page.waitForTimeout(300);
    const hiddenAt = count();
    await page.waitForTimeout(6000);
    assert.equal(count(), hiddenAt, "requests while hidden");
    await setHidden(page, false);
    await page.waitForTimeout(500);
    assert.ok(page.seen.requests.filter((r) => r.url.includes("/v1/diagnostics")).length > 0);
    assert.ok(count() > hiddenAt, "requests once shown again");
    await closePage(page);
  });

  test("processes: sorted, filtered, details, and no actions without native response", async () => {
    const page = await openPage(agent);
    await go(page, "processes");
    await page.waitForSelector("#proc-table tbody tr");
    const names = () => page.$$eval("#proc-table tbody tr td:first-child button", (b) => b.map((x) => x.textContent));
    await page.click("#proc-table th button:has-text('Name')");
    const sorted = await names();
    assert.deepEqual(sorted, [...sorted].sort((a, b) => a.localeCompare(b)));
    await page.click("#proc-table th button:has-text('Name')");
    assert.deepEqual(await names(), [...sorted].reverse());
    const pids = async () => page.$$eval("#proc-table tbody tr", (r) => r.map((x) => Number(x.dataset.pid)));
    await page.click("#proc-table th button:has-text('PID')");
    const byPid = await pids();
    assert.deepEqual(byPid, [...byPid].sort((a, b) => b - a));
    await page.click("#proc-table th button:has-text('CPU')");
    await page.click("#proc-table tbody tr button");
    await page.waitForSelector("#process-detail");
    await shot(page, "processes");
    await page.fill("#proc-filter", "brackenwatch");
    await page.waitForFunction(() => document.querySelectorAll("#proc-table tbody tr").length >= 1);
    for (const n of await names()) assert.match(n, /brackenwatch/);
    await page.fill("#proc-filter", String(agent.child.pid));
    await page.waitForFunction(() => document.querySelectorAll("#proc-table tbody tr").length === 1);
    await page.click("#proc-table tbody tr button");
    await page.waitForSelector("#process-detail");
    assert.match(await page.textContent("#process-detail"), new RegExp(`PID ${agent.child.pid}`));
    assert.equal(await page.$("#process-detail [aria-label='Process actions']"), null);
    assert.equal(await page.$("#process-detail button"), null);
    await checkAccessibility(page, "processes");
    await checkKeyboardReach(page, "processes");
    const requests = await closePage(page);
    assert.equal(requests.filter((r) => r.url.endsWith("/v1/processes/action")).length, 0, "no probe without a token");
  });

  test("connections: groups, rule and user tags, the tag edit round trip, the outside filter", async () => {
    const page = await openPage(agent);
    await go(page, "connections");
    await page.waitForSelector("details.group");
    await page.click("button:has-text('By remote host')");
    const group = page.locator("details.group", { has: page.locator("summary b", { hasText: /^127\.0\.0\.1$/ }) });
    await group.first().waitFor();
    assert.match(await group.first().textContent(), /this-machine/);
    await group.first().locator("button:has-text('Edit tags')").first().click();
    await page.fill(".tag-form input", "lab, loopback check");
    await page.click(".tag-form button[type=submit]");
    await group.first().locator(".tag.user", { hasText: "loopback check" }).first().waitFor();
    // Stored by the agent: the next snapshot carries the tags.
    const snap = JSON.parse((await agent.fetch("/v1/connections")).body);
    const tagged = snap.connections.find((c) => c.remoteAddr === "127.0.0.1");
    assert.deepEqual(tagged.userTags, ["lab", "loopback check"]);
    assert.deepEqual(tagged.autoTags, ["this-machine"]);
    await shot(page, "connections", false);
    // Only loopback peers here: nothing is established to the outside.
    await page.check("#outside-only");
    await page.waitForFunction(() => document.querySelectorAll("details.group").length === 0);
    assert.match(await page.textContent("#conn-count"), /^0 shown · /);
    await page.uncheck("#outside-only");
    await page.waitForSelector("details.group");
    // Emptying the tags deletes them.
    await page.click("button:has-text('By process')");
    await page.locator("button[aria-label='Edit tags of 127.0.0.1']").first().click();
    await page.fill(".tag-form input", "");
    await page.click(".tag-form button[type=submit]");
    await page.waitForFunction(() => !document.querySelector(".tag-form"));
    const after = JSON.parse((await agent.fetch("/v1/connections")).body);
    assert.equal(after.connections.find((c) => c.remoteAddr === "127.0.0.1").userTags, undefined);
    await checkAccessibility(page, "connections");
    await checkKeyboardReach(page, "connections");
    await closePage(page);
  });

  test("health and fleet: the watch list, the agent's state, presets and backup", async () => {
    const page = await openPage(agent);
    await go(page, "agent");
    await page.waitForSelector("#watch-table");
    const rows = await page.$$eval("#watch-table tbody tr", (r) => r.map((x) => [...x.children].slice(0, 4).map((c) => c.textContent)));
    assert.deepEqual(rows, [["Spooler", "service", "⚠ offline", "stopped"], ["W32Time", "service", "✓ ok", "running"]]);
    assert.equal(await page.textContent("#agent-enrolled"), "not enrolled (local only)");
    assert.equal(await page.textContent("#agent-isolation"), "not in force");
    assert.equal(await page.textContent("#agent-blocked"), "none");
    assert.equal(await page.textContent("#watching"), "Watching 2 services · 0 tasks · every 60s");
    await shot(page, "health");
    await page.selectOption("#preset", "server");
    await page.click("button:has-text('Apply')");
    await page.waitForSelector("#profile-message:has-text('Preset applied.')");
    await page.waitForSelector("#watching:has-text('Watching 5 services')");
    const download = page.waitForEvent("download");
    await page.click("button:has-text('Back up configuration')");
    const file = await download;
    assert.equal(file.suggestedFilename(), "brackenwatch-profile.json");
    await checkAccessibility(page, "health and fleet");
    await checkKeyboardReach(page, "health and fleet");
    await closePage(page);
  });
});

describe("with a token", () => {
  let agent;
  before(async () => { agent = await Agent.start(binary, { config: { token: "right-token-1234" }, days: 1 }); });
  after(async () => { await agent?.stop(); });

  test("the prompt: a wrong token is refused plainly, the right one opens every view and is sent each time", async () => {
    const page = await openPage(agent);
    await go(page, "overview").catch(() => {});
    await page.waitForSelector("#token-input");
    await checkAccessibility(page, "token prompt");
    await page.fill("#token-input", "wrong-token");
    await page.press("#token-input", "Enter");
    await page.waitForSelector("#token-wrong");
    assert.match(await page.textContent("#token-wrong"), /not right/);
    await shot(page, "token");
    await page.fill("#token-input", "right-token-1234");
    await page.click("button:has-text('Unlock')");
    await page.waitForSelector("#cpu-now:has-text('%')");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("brackenwatch.token")), "right-token-1234");
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    // A reload keeps the token for this tab.
    await page.reload();
    await page.waitForSelector("#cpu-now:has-text('%')");
    // Native response is off: the details carry no actions.
    await page.click("a:has-text('Processes')");
    await page.waitForSelector("#proc-table tbody tr button");
    await page.click("#proc-table tbody tr button");
    await page.waitForSelector("#process-detail");
    assert.equal(await page.$("#process-detail button"), null);
    const requests = await closePage(page);
    const api = requests.filter((r) => new URL(r.url).pathname.startsWith("/v1/") && new URL(r.url).pathname !== "/v1/health");
    const sent = api.filter((r) => r.auth === "Bearer right-token-1234");
    assert.ok(sent.length > 5);
    // Before the right token: the open probe, then the wrong one.
    for (const r of api) assert.ok(r.auth === undefined || r.auth === "Bearer wrong-token" || r.auth === "Bearer right-token-1234", r.auth);
  });
});

describe("with native response and a token", () => {
  let agent, target;
  before(async () => {
    agent = await Agent.start(binary, { config: { token: "act-token-5678", platform: { nativeResponse: true } }, days: 1 });
    // A process of this test that keeps busy enough to be among the top ones.
    target = spawn(process.execPath, ["-e", "setInterval(() => { const t = Date.now(); while (Date.now() - t < 30); }, 60)"], { stdio: "ignore" });
  });
  after(async () => { try { target?.kill("SIGKILL"); } catch {} await agent?.stop(); });

  test("suspend, resume and kill, each confirmed with the process's name and identity", async () => {
    const page = await openPage(agent);
    await page.goto(`${agent.origin}/dashboard#/processes`);
    await page.fill("#token-input", "act-token-5678");
    await page.press("#token-input", "Enter");
    await page.waitForSelector("#proc-filter");
    await page.fill("#proc-filter", String(target.pid));
    await page.waitForSelector(`#proc-table tr[data-pid="${target.pid}"] button`, { timeout: 20000 });
    await page.click(`#proc-table tr[data-pid="${target.pid}"] button`);
    await page.waitForSelector("#process-detail [aria-label='Process actions']");
    const state = () => readFileSync(`/proc/${target.pid}/stat`, "utf8").split(") ")[1][0];
    for (const [label, check] of [["Suspend", () => assert.equal(state(), "T")], ["Resume", () => assert.notEqual(state(), "T")]]) {
      await page.click(`#process-detail button:has-text('${label}')`);
      await page.waitForSelector("dialog");
      const dialog = await page.textContent("dialog");
      assert.match(dialog, new RegExp(`node.*process ${target.pid}`, "s"));
      assert.match(dialog, new RegExp(process.execPath.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
      if (label === "Suspend") { await checkAccessibility(page, "confirmation"); await shot(page, "confirm"); }
      await page.click(`dialog button:has-text('${label} node (${target.pid})')`);
      await page.waitForSelector("dialog", { state: "detached" });
      await page.waitForSelector("#action-message");
      assert.match(await page.textContent("#action-message"), new RegExp(`^${label}: done — `));
      check();
    }
    // Cancel does nothing.
    await page.click("#process-detail button:has-text('Kill')");
    await page.keyboard.press("Escape");
    await page.waitForSelector("dialog", { state: "detached" });
    assert.equal(target.exitCode, null);
    const exited = new Promise((resolve) => target.once("exit", (code, signal) => resolve(signal)));
    await page.click("#process-detail button:has-text('Kill')");
    await page.click(`dialog button:has-text('Kill node (${target.pid})')`);
    assert.equal(await exited, "SIGKILL");
    await closePage(page);
  });
});
