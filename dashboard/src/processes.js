import { useEffect, useRef, useState } from "preact/hooks";
import { html } from "htm/preact";
import { get, post } from "./api.js";
import { usePoll } from "./poll.js";
import { bytes, duration, percent, when } from "./format.js";

const COLUMNS = [
  { key: "name", label: "Name", text: true },
  { key: "pid", label: "PID" },
  { key: "user", label: "User", text: true },
  { key: "cpuPercent", label: "CPU", fmt: percent },
  { key: "memBytes", label: "Memory", fmt: bytes },
  { key: "threads", label: "Threads" },
  { key: "uptimeSeconds", label: "Running for", fmt: duration },
];

const ACTIONS = [
  { word: "kill", label: "Kill", verb: "end" },
  { word: "suspend", label: "Suspend", verb: "suspend" },
  { word: "resume", label: "Resume", verb: "resume" },
  { word: "block-network", label: "Block network", verb: "cut the network of" },
  { word: "unblock-network", label: "Unblock network", verb: "give back the network to" },
];
// The agent's answer when its process actions are the refusing ones: the
// native-response switch is off.
const REFUSED = "process actions are only supported on Windows";
// A process ID above the kernel's largest: asking to resume it shows which
// answer the agent gives without touching any process.
const PROBE_PID = 2147483647;

let nativeKnown = null;
async function nativeResponse() {
  if (nativeKnown === null) {
    try {
      const r = await post("/v1/processes/action", { pid: PROBE_PID, action: "resume", name: "" });
      nativeKnown = r.message !== REFUSED;
    } catch { nativeKnown = false; }
  }
  return nativeKnown;
}

function compare(key, text) {
  return (a, b) => {
    const x = a[key], y = b[key];
    if (text) return String(x ?? "").localeCompare(String(y ?? ""));
    return (x ?? -Infinity) - (y ?? -Infinity);
  };
}

function Confirm({ proc, action, onCancel, onDone }) {
  const [busy, setBusy] = useState(false);
  const first = useRef(null);
  const box = useRef(null);
  // A modal dialog: the rest of the page is inert, focus stays inside,
  // Escape cancels.
  useEffect(() => {
    box.current.showModal();
    first.current.focus();
  }, []);
  const run = async () => {
    setBusy(true);
    let result;
    try {
      // The process must still be the one shown: same start time and program.
      const now = await get("/v1/processes?limit=1000");
      const same = now.processes.find((p) => p.pid === proc.pid);
      if (!same || same.startedAt !== proc.startedAt || (same.exePath || "") !== (proc.exePath || "")) {
        result = { ok: false, message: "refused: the pid now belongs to another process" };
      } else {
        result = await post("/v1/processes/action", { pid: proc.pid, action: action.word, name: proc.name });
      }
    } catch (e) { result = { ok: false, message: e.message }; }
    onDone(result);
  };
  return html`<dialog ref=${box} class="modal-box" aria-labelledby="confirm-title" onCancel=${(e) => { e.preventDefault(); if (!busy) onCancel(); }}>
    <div>
      <h2 id="confirm-title">${action.label}: ${proc.name}?</h2>
      <p>This will ${action.verb} <b>${proc.name}</b>, process ${proc.pid}.</p>
      <dl class="identity">
        <dt>Program</dt><dd class="mono">${proc.exePath || "unknown"}</dd>
        <dt>User</dt><dd>${proc.user || "unknown"}</dd>
        <dt>Started</dt><dd>${when(proc.startedAt)}</dd>
      </dl>
      <div class="buttons">
        <button type="button" ref=${first} onClick=${onCancel} disabled=${busy}>Cancel</button>
        <button type="button" class="danger" onClick=${run} disabled=${busy}>${action.label} ${proc.name} (${proc.pid})</button>
      </div>
    </div>
  </dialog>`;
}

function Details({ proc, actions, onAction }) {
  return html`<section class="card" aria-labelledby="detail-title" id="process-detail">
    <h2 id="detail-title">${proc.name} <span class="muted">PID ${proc.pid}</span></h2>
    <dl>
      <dt>Program</dt><dd class="mono">${proc.exePath || "—"}</dd>
      <dt>User</dt><dd>${proc.user || "—"}</dd>
      <dt>Started</dt><dd>${when(proc.startedAt)}</dd>
      <dt>CPU</dt><dd>${percent(proc.cpuPercent)}, ${proc.cpuTimeSeconds ?? 0} s in all</dd>
      <dt>Memory</dt><dd>${bytes(proc.memBytes)} (${percent(proc.memPercent)})</dd>
      <dt>Threads</dt><dd>${proc.threads ?? "—"}</dd>
      <dt>Open files</dt><dd>${proc.handles ?? "—"}</dd>
      <dt>Read / written</dt><dd>${bytes(proc.diskReadBytes)} / ${bytes(proc.diskWriteBytes)}</dd>
      <dt>Network</dt><dd>${proc.blocked ? "blocked" : "allowed"}</dd>
    </dl>
    ${actions && html`<div class="buttons" role="group" aria-label="Process actions">
      ${ACTIONS.map((a) => html`<button type="button" class=${a.word === "kill" ? "danger" : ""} onClick=${() => onAction(a)}>${a.label}</button>`)}
    </div>`}
  </section>`;
}

export function Processes({ tokenConfigured }) {
  const [doc, setDoc] = useState(null);
  const [sort, setSort] = useState({ key: "cpuPercent", desc: true });
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState(null);
  const [native, setNative] = useState(false);
  const [confirm, setConfirm] = useState(null);
  const [message, setMessage] = useState(null);

  useEffect(() => { if (tokenConfigured) nativeResponse().then(setNative); }, [tokenConfigured]);
  usePoll(async () => setDoc(await get("/v1/processes?limit=500")), 5000);

  const list = doc ? doc.processes : [];
  const f = filter.trim().toLowerCase();
  const col = COLUMNS.find((c) => c.key === sort.key);
  const rows = list.filter((p) => !f || p.name.toLowerCase().includes(f) || String(p.pid) === f ||
    (p.user || "").toLowerCase().includes(f) || (p.exePath || "").toLowerCase().includes(f))
    .sort(compare(sort.key, col.text));
  if (sort.desc) rows.reverse();
  const current = selected && list.find((p) => p.pid === selected);
  const blocked = list.filter((p) => p.blocked);

  const sortBy = (key) => setSort((s) => ({ key, desc: s.key === key ? !s.desc : !COLUMNS.find((c) => c.key === key).text }));

  return html`<div class="split">
    <section class="card wide" aria-labelledby="proc-title">
      <div class="card-head">
        <h2 id="proc-title">Processes</h2>
        <label class="filter">Filter <input type="search" id="proc-filter" value=${filter} placeholder="name, PID, user or program"
          onInput=${(e) => setFilter(e.currentTarget.value)} /></label>
      </div>
      <p class="small" aria-live="polite">${doc ? `${rows.length} of ${list.length} processes` : "Loading…"}${blocked.length ? ` · ${blocked.length} blocked` : ""}</p>
      ${message && html`<p class=${message.ok ? "ok" : "error"} role="status" id="action-message">${message.label}: ${message.ok ? "done" : "not done"} — ${message.message || ""}</p>`}
      <div class="scroll"><table class="grid" id="proc-table">
        <thead><tr>${COLUMNS.map((c) => html`<th scope="col" aria-sort=${sort.key === c.key ? (sort.desc ? "descending" : "ascending") : "none"}>
          <button type="button" class="sort" onClick=${() => sortBy(c.key)}>${c.label}${sort.key === c.key ? (sort.desc ? " ▼" : " ▲") : ""}</button></th>`)}</tr></thead>
        <tbody>${rows.map((p) => html`<tr key=${p.pid} class=${p.pid === selected ? "sel" : ""} data-pid=${p.pid}>
          ${COLUMNS.map((c, i) => i === 0
            ? html`<td><button type="button" class="link" onClick=${() => setSelected(p.pid)} aria-label=${`Details of ${p.name}, PID ${p.pid}`}>${p.name}</button>${p.blocked ? html` <span class="tag">blocked</span>` : ""}</td>`
            : html`<td class=${c.text ? "" : "num"}>${p[c.key] == null ? "—" : c.fmt ? c.fmt(p[c.key]) : p[c.key]}</td>`)}
        </tr>`)}</tbody>
      </table></div>
    </section>
    ${current && html`<${Details} proc=${current} actions=${native && tokenConfigured} onAction=${(a) => { setMessage(null); setConfirm({ proc: current, action: a }); }} />`}
    ${confirm && html`<${Confirm} proc=${confirm.proc} action=${confirm.action} onCancel=${() => setConfirm(null)}
      onDone=${(r) => { setConfirm(null); setMessage({ ...r, label: confirm.action.label }); }} />`}
  </div>`;
}
