import { useRef, useState } from "preact/hooks";
import { html } from "htm/preact";
import { get, post, token } from "./api.js";
import { usePoll } from "./poll.js";
import { ago, duration, when } from "./format.js";

const BADGE = { offline: "⚠", ok: "✓" };

// The agent's own figures from its metrics exposition: name → value (the
// first sample of each name).
async function agentFigures() {
  const headers = { accept: "text/plain" };
  const t = token();
  if (t) headers.authorization = `Bearer ${t}`;
  const res = await fetch("/v1/metrics", { headers, credentials: "omit", cache: "no-store" });
  if (!res.ok) return {};
  const out = {};
  for (const line of (await res.text()).split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const m = line.match(/^([a-zA-Z_:][\w:]*)(\{[^}]*\})?\s+(\S+)/);
    if (m && !(m[1] in out)) out[m[1]] = Number(m[3]);
  }
  return out;
}

function Watches({ hw }) {
  if (!hw) return html`<p class="muted">Loading…</p>`;
  return html`<p>${hw.enabled ? `Checking every ${hw.pollSeconds} s.` : "Health watch is not active."}
    ${Object.entries(hw.summary).map(([k, v]) => html` <span class="tag">${v} ${k}</span>`)}</p>
    ${hw.watches.length === 0 ? html`<p class="muted">Nothing is watched. A preset below adds typical services.</p>` : html`
    <table class="grid" id="watch-table"><thead><tr><th scope="col">Watch</th><th scope="col">Kind</th><th scope="col">State</th><th scope="col">Detail</th>
      <th scope="col">Severity</th><th scope="col">Last checked</th><th scope="col">Last alert</th></tr></thead>
    <tbody>${hw.watches.map((w) => html`<tr class=${w.status === "offline" ? "warn" : ""}>
      <th scope="row">${w.name}</th><td>${w.kind}</td><td>${BADGE[w.status] || "·"} ${w.status}</td><td>${w.detail}</td>
      <td>${w.severity}</td><td>${w.lastChecked ? when(w.lastChecked) : "not yet"}</td><td>${w.alertedAt ? when(w.alertedAt) : "—"}</td></tr>`)}</tbody></table>`}`;
}

function Profile({ profile, onChanged }) {
  const [presets, setPresets] = useState([]);
  const [choice, setChoice] = useState("");
  const [message, setMessage] = useState("");
  const file = useRef(null);
  usePoll(async () => setPresets((await get("/v1/profile/presets")).presets), 0);

  const apply = async () => {
    if (!choice) return;
    try { await post(`/v1/profile/preset/${encodeURIComponent(choice)}`); setMessage("Preset applied."); } catch { setMessage("Couldn't apply preset."); }
    onChanged();
  };
  const backup = async () => {
    try {
      const doc = await get("/v1/profile");
      const url = URL.createObjectURL(new Blob([JSON.stringify(doc, null, 2)], { type: "application/json" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = "brackenwatch-profile.json";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      setMessage("Backed up.");
    } catch { setMessage("Backup failed."); }
  };
  const restore = async (e) => {
    const f = e.currentTarget.files[0];
    if (!f) return;
    try {
      const doc = JSON.parse(await f.text());
      await post("/v1/profile?mode=replace", doc);
      setMessage("Restored.");
    } catch { setMessage("Restore failed — is this a Brackenwatcher profile?"); }
    file.current.value = "";
    onChanged();
  };
  const h = profile ? profile.health : {};
  const svc = (h.watchedServices || []).length, task = (h.watchedTasks || []).length;
  const c = profile ? profile.collection : {};
  const picked = presets.find((p) => p.name === choice);
  return html`<p id="watching">${profile ? `Watching ${svc} service${svc === 1 ? "" : "s"} · ${task} task${task === 1 ? "" : "s"} · every ${h.healthPollSeconds || 60}s` : "—"}</p>
    <p class="small">Collection: ${c.mode || "on-demand"}, every ${c.intervalSeconds || 60} s, kept ${c.retentionDays || 14} days.
      Sensors ${profile && profile.sensors.sensorsDisabled ? "off" : "on"}.</p>
    <div class="toolbar">
      <label>Start from a preset <select id="preset" value=${choice} onChange=${(e) => setChoice(e.currentTarget.value)}>
        <option value="">Choose…</option>${presets.map((p) => html`<option value=${p.name}>${p.label}</option>`)}</select></label>
      <button type="button" onClick=${apply} disabled=${!choice}>Apply</button>
      <button type="button" onClick=${backup}>⬇ Back up configuration</button>
      <label class="file-btn">⬆ Restore… <input type="file" accept="application/json,.json" ref=${file} onChange=${restore} /></label>
    </div>
    ${picked && html`<p class="small">${picked.description}</p>`}
    ${message && html`<p role="status" id="profile-message">${message}</p>`}
    <p class="small">The profile carries the watched services and tasks, the check frequency and preferences — no identity or credentials — and can be restored on another machine.</p>`;
}

export function Agent({ health: first }) {
  const [health, setHealth] = useState(first);
  const [hw, setHw] = useState(null);
  const [profile, setProfile] = useState(null);
  const [figures, setFigures] = useState({});
  const [autonomy, setAutonomy] = useState(null);
  const [blocked, setBlocked] = useState([]);
  const [tick, setTick] = useState(0);

  usePoll(async () => {
    const [h, p, f, a, procs, self] = await Promise.all([get("/v1/health-watch"), get("/v1/profile"), agentFigures(),
      get("/v1/autonomy").catch(() => null), get("/v1/processes?limit=200"), get("/v1/health")]);
    setHealth(self);
    setHw(h); setProfile(p); setFigures(f); setAutonomy(a);
    setBlocked(procs.processes.filter((x) => x.blocked));
  }, 15000, [tick]);

  const checkin = figures.brackenwatch_agent_last_checkin_timestamp_seconds;
  const heartbeat = figures.brackenwatch_agent_last_heartbeat_timestamp_seconds;
  const enrolled = Boolean(checkin || heartbeat || (autonomy && autonomy.effectiveTier));
  const isolated = figures.brackenwatch_agent_isolation_armed === 1;
  return html`<div class="cards">
    <section class="card" aria-labelledby="agent-title">
      <h2 id="agent-title">This agent</h2>
      <dl id="agent-state">
        <dt>Version</dt><dd>${health ? health.version : "—"}</dd>
        <dt>Mode</dt><dd>${health ? health.mode : "—"}</dd>
        <dt>Running for</dt><dd>${health ? duration(health.uptimeSeconds) : "—"}</dd>
        <dt>Fleet</dt><dd id="agent-enrolled">${enrolled ? "enrolled" : "not enrolled (local only)"}</dd>
        <dt>Last check-in</dt><dd>${checkin ? `${when(checkin)} (${ago(checkin)})` : "never"}</dd>
        <dt>Host isolation</dt><dd id="agent-isolation">${isolated ? "⚠ in force" : "not in force"}</dd>
        <dt>Blocked programs</dt><dd id="agent-blocked">${blocked.length === 0 ? "none" : html`<ul class="rows">${blocked.map((b) => html`<li class="mono">${b.exePath} (${b.name}, ${b.pid})</li>`)}</ul>`}</dd>
        ${autonomy && autonomy.effectiveTier && html`<dt>Fleet autonomy</dt><dd>${autonomy.effectiveTier}${autonomy.killSwitch ? ", kill switch on" : ""}</dd>`}
      </dl>
    </section>
    <section class="card" aria-labelledby="profile-title">
      <h2 id="profile-title">Configuration</h2>
      <${Profile} profile=${profile} onChanged=${() => setTick((x) => x + 1)} />
    </section>
    <section class="card wide" aria-labelledby="watch-title">
      <h2 id="watch-title">Health watch</h2>
      <${Watches} hw=${hw} />
    </section>
  </div>`;
}
