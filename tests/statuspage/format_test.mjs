// The status page's number formats, run against the page's own formatting
// script (the first <script> of the page, which touches no page element).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const page = readFileSync(process.env.BW_STATUS_PAGE ?? new URL("../../src/statuspage/status.html", import.meta.url), "utf8");
const script = page.match(/<script>([\s\S]*?)<\/script>/)[1];
const fmt = {};
vm.runInNewContext(script + "\nObject.assign(out, {fmtBytes, fmtUptime, watchingSummary, loadPercent, statusBadge});", { out: fmt });

test("bytes", () => {
  const cases = [
    [undefined, "0 B"], [0, "0 B"], [-5, "0 B"], [1, "1 B"], [1023, "1023 B"], [1024, "1.0 KB"],
    [1536, "1.5 KB"], [1048576, "1.0 MB"], [8 * 1024 ** 3 + 1024 ** 3 / 2, "8.5 GB"],
    [2 * 1024 ** 4, "2.0 TB"], [3 * 1024 ** 5, "3072.0 TB"],
  ];
  for (const [n, want] of cases) assert.equal(fmt.fmtBytes(n), want, String(n));
});

test("uptime", () => {
  const cases = [
    [0, "0m"], [59, "0m"], [60, "1m"], [3600, "1h 0m"], [5 * 3600 + 3 * 60, "5h 3m"],
    [2 * 86400, "2d 0h 0m"], [86400 + 61, "1d 0h 1m"], [undefined, "0m"],
  ];
  for (const [s, want] of cases) assert.equal(fmt.fmtUptime(s), want, String(s));
});

test("watching summary", () => {
  const cases = [
    [{ health: { watchedServices: [{ name: "a" }], watchedTasks: [{ name: "t" }, { name: "u" }] } }, "1 service · 2 tasks · every 60s"],
    [{ health: {} }, "0 services · 0 tasks · every 60s"],
    [{ health: { watchedServices: [{}, {}], watchedTasks: [{}], healthPollSeconds: 90 } }, "2 services · 1 task · every 90s"],
  ];
  for (const [p, want] of cases) assert.equal(fmt.watchingSummary(p), want);
});

test("processor load bar and watch badges", () => {
  assert.equal(fmt.loadPercent([2, 1, 1], 4), 50);
  assert.equal(fmt.loadPercent([0.5, 0, 0], 0), 50);
  assert.equal(fmt.loadPercent([9, 0, 0], 4), 100);
  assert.equal(fmt.loadPercent(undefined, 4), 0);
  assert.equal(fmt.statusBadge("offline"), "⚠ offline");
  assert.equal(fmt.statusBadge("ok"), "✓ ok");
  assert.equal(fmt.statusBadge("pending"), "· pending");
});
