// A running agent for the dashboard's browser test and bench: a fresh data
// folder with config.json and a history database filled with days of minute
// samples, aggregate samples behind a baseline, a host tag, a rule and a
// health-watch observation; the agent started on a free loopback port and
// stopped by its process id.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The newest sample, one minute before the agent starts: the figures the
// dashboard must show exactly.
export const LATEST = { cpuPercent: 42.5, memPercent: 61.3, diskPercent: 37.8, loadAvg1: 1.25 };

// Minute i before the newest sample: a pattern that repeats every hour.
export function sampleAt(i) {
  return { cpu: 10 + ((i * 7) % 60) + 0.5, mem: 50 + (i % 20), disk: 37.8, load: ((i % 30) / 10).toFixed(1) };
}

function historySql(days, now) {
  const minutes = days * 1440;
  const newest = Math.floor(now / 60) * 60 - 60;
  const schema = `
CREATE TABLE IF NOT EXISTS samples (ts INTEGER PRIMARY KEY, cpu REAL NOT NULL, mem REAL NOT NULL, disk REAL NOT NULL, load1 REAL);
CREATE TABLE IF NOT EXISTS connection_tags (remote_host TEXT PRIMARY KEY, tags TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agg_samples (ts INTEGER PRIMARY KEY, cpu REAL NOT NULL, mem REAL NOT NULL, net REAL NOT NULL, procs INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blocked_exes (exe_path TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS categorization_rules (match_type TEXT NOT NULL, match_value TEXT NOT NULL, tags TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS health_watch_snapshots (watch_name TEXT PRIMARY KEY, kind TEXT NOT NULL, status TEXT NOT NULL,
  actual_state TEXT, error_message TEXT, last_checked INTEGER NOT NULL, alert_emitted_at INTEGER);`;
  return `${schema}
BEGIN;
WITH RECURSIVE m(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM m WHERE i < ${minutes})
INSERT INTO samples SELECT ${newest} - (i - 1) * 60, 10 + ((i - 1) * 7) % 60 + 0.5, 50 + (i - 1) % 20, 37.8, ((i - 1) % 30) / 10.0 FROM m;
INSERT INTO samples VALUES (${newest}, ${LATEST.cpuPercent}, ${LATEST.memPercent}, ${LATEST.diskPercent}, ${LATEST.loadAvg1});
WITH RECURSIVE m(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM m WHERE i < ${minutes})
INSERT INTO agg_samples SELECT ${newest} - (i - 1) * 60, 20, 55, 120000, 180 FROM m;
INSERT INTO connection_tags VALUES ('192.0.2.10', '["backup","vendor"]', ${newest});
INSERT INTO categorization_rules VALUES ('host', '127.0.0.1', '["this-machine"]');
INSERT INTO health_watch_snapshots VALUES ('Spooler', 'service', 'offline', 'stopped', '', ${newest}, ${newest - 300});
INSERT INTO health_watch_snapshots VALUES ('W32Time', 'service', 'ok', 'running', '', ${newest}, 0);
COMMIT;
`;
}

export class Agent {
  // config: the config.json document; days: days of history (0: none).
  static async start(binary, { config = {}, days = 14, env = {} } = {}) {
    const dir = mkdtempSync(join(tmpdir(), "bw-dashboard-"));
    writeFileSync(join(dir, "config.json"), JSON.stringify(config, null, 2));
    if (days > 0) {
      const sql = historySql(days, Date.now() / 1000);
      mkdirSync(join(dir, "data"));
      const r = spawnSync("sqlite3", [join(dir, "data", "history.db")], { input: sql, encoding: "utf8" });
      if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
    }
    const child = spawn(binary, ["run"], {
      env: { ...process.env, BW_DATA_DIR: dir, BW_TEST_ANY_PORT: "1", ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    const port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`agent did not start: ${out}`)), 20000);
      const look = (chunk) => {
        out += chunk;
        const m = out.match(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
        if (m) { clearTimeout(timer); resolve(Number(m[1])); }
      };
      child.stdout.on("data", look);
      child.stderr.on("data", look);
      child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`agent exited (${code}): ${out}`)); });
    });
    const agent = new Agent();
    Object.assign(agent, { dir, child, port, origin: `https://127.0.0.1:${port}`, output: () => out });
    return agent;
  }

  async stop() {
    if (this.child.exitCode === null) {
      const done = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 8000);
      await done;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  // A request to the agent from node (its certificate is not checked).
  async fetch(path, { method = "GET", headers = {}, body } = {}) {
    const { request } = await import("node:https");
    return new Promise((resolve, reject) => {
      const req = request({ host: "127.0.0.1", port: this.port, path, method, headers, rejectUnauthorized: false }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      });
      req.on("error", reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }
}

// Chromium as this machine runs it: headless, no sandbox (root), nothing
// fetched from elsewhere.
export const chromiumArgs = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
