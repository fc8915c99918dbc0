import { useEffect, useRef, useState } from "preact/hooks";
import { html } from "htm/preact";
import { get } from "./api.js";
import { usePoll } from "./poll.js";
import { HistoryChart, columns, SERIES } from "./chart.js";
import { bytes, duration, percent, rate, timeZone, when } from "./format.js";

const RANGES = [
  { id: "1h", label: "1 h", query: "range=1h" },
  { id: "24h", label: "24 h", query: "range=24h" },
  { id: "7d", label: "7 d", query: "range=7d" },
  { id: "all", label: "Retention" },
];

function Card({ title, children, id }) {
  return html`<section class="card" id=${id} aria-labelledby=${`${id}-title`}><h2 id=${`${id}-title`}>${title}</h2>${children}</section>`;
}

function Bar({ value, label }) {
  const v = Math.max(0, Math.min(100, value || 0));
  return html`<div class="bar" role="meter" aria-label=${label} aria-valuemin="0" aria-valuemax="100" aria-valuenow=${v.toFixed(1)}>
    <div class=${`fill w${Math.round(v / 5) * 5}`}></div></div>`;
}

function Cards({ diag, health, latest, baseline }) {
  if (!diag) return html`<p class="muted">Reading the machine…</p>`;
  const cores = diag.cpu.cores || 1;
  const load = diag.cpu.loadAvg || [0, 0, 0];
  const net = baseline && baseline.metrics.find((m) => m.key === "network");
  return html`<div class="cards">
    <${Card} title="Host" id="card-host">
      <p class="big" id="host-name">${diag.os.hostname}</p>
      <dl>
        <dt>System</dt><dd>${diag.os.type} ${diag.os.release} · ${diag.os.arch}</dd>
        <dt>Uptime</dt><dd>${duration(diag.uptimeSeconds)}</dd>
        <dt>Agent</dt><dd>${health ? `${health.version}, ${health.mode}` : "—"}</dd>
      </dl>
    <//>
    <${Card} title="Processor" id="card-cpu">
      <p class="big" id="cpu-now">${latest ? percent(latest.cpuPercent) : `${cores} cores`}</p>
      <${Bar} value=${latest ? latest.cpuPercent : (load[0] / cores) * 100} label="Processor use" />
      <dl>
        <dt>Load</dt><dd id="cpu-load">${load.map((l) => l.toFixed(2)).join(" · ")}</dd>
        <dt>Cores</dt><dd>${cores}</dd>
        <dt>Model</dt><dd>${diag.cpu.model}</dd>
      </dl>
    <//>
    <${Card} title="Memory" id="card-mem">
      <p class="big" id="mem-now">${percent(diag.memory.usedPercent)}</p>
      <${Bar} value=${diag.memory.usedPercent} label="Memory used" />
      <p class="small">${bytes(diag.memory.usedBytes)} of ${bytes(diag.memory.totalBytes)} used</p>
    <//>
    <${Card} title="Storage" id="card-disk">
      ${diag.disks.length === 0 ? html`<p>n/a</p>` : html`<ul class="rows">${diag.disks.map((d) => html`<li>
        <span class="mono">${d.mount}</span> <span>${percent(d.usedPercent)} · ${bytes(d.usedBytes)} / ${bytes(d.totalBytes)}</span>
        <${Bar} value=${d.usedPercent} label=${`${d.mount} used`} /></li>`)}</ul>`}
    <//>
    <${Card} title="Network" id="card-net">
      <p class="big" id="net-now">${net ? rate(net.current) : "—"}</p>
      <p class="small">sent and received, last 10 minutes</p>
      <ul class="rows">${diag.network.map((n) => html`<li><span class="mono">${n.name}</span> ${n.families.join(", ") || "no address"}${n.internal ? " · loopback" : ""}</li>`)}</ul>
    <//>
  </div>`;
}

function Baseline({ baseline }) {
  if (!baseline) return null;
  const fmt = { cpu: percent, memory: percent, network: rate, processes: (v) => Math.round(v).toString() };
  return html`<${Card} title=${`Baseline — this hour against the last ${baseline.windowDays} days`} id="card-baseline">
    <table class="plain"><thead><tr><th scope="col">Metric</th><th scope="col">Now</th><th scope="col">Usual</th><th scope="col">Deviation</th></tr></thead>
    <tbody>${baseline.metrics.map((m) => html`<tr class=${m.anomalous ? "warn" : ""}>
      <th scope="row">${m.key}</th><td>${fmt[m.key](m.current)}</td><td>${fmt[m.key](m.usual)}</td>
      <td>${m.anomalous ? `⚠ ${m.deviationPercent.toFixed(1)} % ${m.direction}` : "normal"}</td></tr>`)}</tbody></table>
    <p class="small">${baseline.metrics[0] ? `${baseline.metrics[0].samples} samples behind the usual level` : ""}</p>
  <//>`;
}

function History({ retentionDays, baseline, onDrawn }) {
  const [range, setRange] = useState("1h");
  const [doc, setDoc] = useState(null);
  const [marks, setMarks] = useState([]);
  const [read, setRead] = useState(null);
  const [error, setError] = useState("");
  const [shownRange, setShownRange] = useState(null);
  const box = useRef(null);
  const chart = useRef(null);

  const query = () => {
    const r = RANGES.find((x) => x.id === range);
    if (r.query) return r.query;
    const to = new Date();
    const from = new Date(to.getTime() - (retentionDays || 14) * 86400e3);
    return `from=${encodeURIComponent(from.toISOString().replace(/\.\d+Z$/, "Z"))}&to=${encodeURIComponent(to.toISOString().replace(/\.\d+Z$/, "Z"))}`;
  };

  useEffect(() => {
    chart.current = new HistoryChart(box.current, { width: box.current.clientWidth || 800, onCursor: setRead,
      onScale: (min, max, zoomed) => setShownRange(min == null ? null : { min, max, zoomed }) });
    // For the bench: the chart and the column builder, reachable from the page.
    box.current.bw = { chart: chart.current, columns };
    const onResize = () => chart.current.setSize(box.current.clientWidth || 800);
    addEventListener("resize", onResize);
    return () => { removeEventListener("resize", onResize); chart.current.destroy(); };
  }, []);

  usePoll(async () => {
    if (chart.current && chart.current.zoomed()) return;  // keep what the person zoomed into
    try {
      const q = query();
      const [h, act, feed] = await Promise.all([get(`/v1/history?${q}`), get(`/v1/history/activity?${q}`), get("/v1/activity?limit=1")]);
      const m = [];
      for (const e of act.entries) if (e.at) m.push({ t: Date.parse(e.at) / 1000, label: e.label });
      for (const e of feed.entries) if (e.kind === "boot" && e.at) m.push({ t: Date.parse(e.at) / 1000, label: "Last boot" });
      setDoc(h);
      setMarks(m);
      setError("");
    } catch (e) {
      setError("Couldn't read the history.");
    }
  }, 60000, [range, retentionDays]);

  const bands = [];
  if (baseline) {
    for (const m of baseline.metrics) {
      if ((m.key === "cpu" || m.key === "memory") && m.samples > 0) {
        const spread = m.usual * baseline.threshold;
        bands.push({ lo: Math.max(0, m.usual - spread), hi: Math.min(100, m.usual + spread),
          fill: m.key === "cpu" ? "rgba(37,99,235,0.10)" : "rgba(147,51,234,0.10)" });
      }
    }
  }
  useEffect(() => {
    if (doc && chart.current) {
      chart.current.setData(columns(doc.samples), bands, marks);
      onDrawn();
    }
  }, [doc, marks, baseline]);

  const samples = doc ? doc.samples : [];
  const last = samples.length ? samples[samples.length - 1] : null;
  const shown = read || (last && { t: Date.parse(last.ts) / 1000, values: SERIES.map((s) => ({ ...s, text: last[s.key] == null ? "—" : s.unit === "%" ? `${last[s.key].toFixed(1)} %` : last[s.key].toFixed(2) })) });

  return html`<section class="card wide" aria-labelledby="history-title">
    <div class="card-head">
      <h2 id="history-title">History</h2>
      <div class="seg" role="group" aria-label="Time range">
        ${RANGES.map((r) => html`<button type="button" aria-pressed=${range === r.id} onClick=${() => setRange(r.id)}>
          ${r.id === "all" ? `${retentionDays || 14} d (retention)` : r.label}</button>`)}
        <button type="button" onClick=${() => chart.current && chart.current.resetZoom()}>Reset zoom</button>
      </div>
    </div>
    <p class="small" id="history-note">Drag across the chart to zoom; times in ${timeZone}. ${doc ? `One point per ${duration(doc.stepSeconds)}, ${samples.length} points. ` : ""}
      Shaded bands: the usual processor and memory level for this hour, ± ${baseline ? Math.round(baseline.threshold * 100) : 25} %. Red marks: activity.</p>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    <div class="readout" aria-live="polite" id="history-readout">
      ${shown ? html`<span class="t">${when(shown.t)}</span>${shown.values.map((v) => html`<span class="v"><i class=${`sw s-${v.key}`} aria-hidden="true"></i>${v.label}: <b data-key=${v.key}>${v.text}</b></span>`)}` : html`<span class="muted">${doc ? "No samples in this window (history is recorded in background mode)." : "Loading…"}</span>`}
    </div>
    <div class="chart" ref=${box} id="history-chart" role="img" aria-label="History chart of processor, memory, disk and load"></div>
    <p class="small" id="history-shown">${shownRange ? `${shownRange.zoomed ? "Zoomed to" : "Showing"} ${when(shownRange.min)} – ${when(shownRange.max)}` : ""}</p>
    ${marks.length > 0 && html`<ul class="marks">${marks.map((m) => html`<li>▲ ${m.label}: ${when(m.t)}</li>`)}</ul>`}
  </section>`;
}

export function Overview({ health }) {
  const [diag, setDiag] = useState(null);
  const [latest, setLatest] = useState(null);
  const [baseline, setBaseline] = useState(null);
  const [retention, setRetention] = useState(14);
  const [error, setError] = useState("");
  const [drawn, setDrawn] = useState(false);

  // Everything of the first view is on the screen: marked once, for the
  // render figure.
  useEffect(() => {
    if (diag && baseline && drawn && !document.documentElement.dataset.ready) {
      document.documentElement.dataset.ready = "1";
      performance.mark("bw-ready");
    }
  }, [diag, baseline, drawn]);

  usePoll(async () => {
    try {
      const [d, h] = await Promise.all([get("/v1/diagnostics"), get("/v1/history?range=1h")]);
      setDiag(d);
      setLatest(h.samples.length ? h.samples[h.samples.length - 1] : null);
      setError("");
    } catch { setError("Couldn't read the agent. Is it running on this port?"); }
  }, 5000);
  usePoll(async () => {
    const [b, p] = await Promise.all([get("/v1/baseline"), get("/v1/profile")]);
    setBaseline(b);
    setRetention((p.collection && p.collection.retentionDays) || 14);
  }, 60000);

  return html`${error && html`<p class="error" role="alert">${error}</p>`}
    <${Cards} diag=${diag} health=${health} latest=${latest} baseline=${baseline} />
    <${History} retentionDays=${retention} baseline=${baseline} onDrawn=${() => setDrawn(true)} />
    <${Baseline} baseline=${baseline} />`;
}
