import { useState } from "preact/hooks";
import { html } from "htm/preact";
import { del, get, post } from "./api.js";
import { usePoll } from "./poll.js";

// Private, shared, loopback and link-local ranges: "my networks".
function isOutside(addr) {
  const a = (addr || "").replace(/^\[|\]$/g, "").split("%")[0].toLowerCase();
  if (a.startsWith("::ffff:")) return isOutside(a.slice(7));
  const v4 = a.match(/^(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  if (v4) {
    const [x, y] = [Number(v4[1]), Number(v4[2])];
    if (x === 10 || x === 127 || x === 0) return false;
    if (x === 172 && y >= 16 && y <= 31) return false;
    if (x === 192 && y === 168) return false;
    if (x === 169 && y === 254) return false;
    if (x === 100 && y >= 64 && y <= 127) return false;
    return true;
  }
  if (a === "::1" || a === "::" || a === "") return false;
  if (/^f[cd]/.test(a) || /^fe[89ab]/.test(a)) return false;
  return a.includes(":");
}

function TagEditor({ host, tags, onSaved }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const start = () => { setText(tags.join(", ")); setEditing(true); setError(""); };
  const save = async (e) => {
    e.preventDefault();
    const list = text.split(",").map((t) => t.trim()).filter(Boolean);
    try {
      const r = list.length ? await post("/v1/connections/tags", { remoteHost: host, tags: list })
        : await del(`/v1/connections/tags?host=${encodeURIComponent(host)}`);
      onSaved(host, r.tags);
      setEditing(false);
    } catch (err) { setError(`Couldn't save the tags (${err.message}).`); }
  };
  if (!editing) {
    return html`<span class="tags">${tags.map((t) => html`<span class="tag user">${t}</span>`)}
      <button type="button" class="small-btn" onClick=${start} aria-label=${`Edit tags of ${host}`}>Edit tags</button></span>`;
  }
  return html`<form class="tag-form" onSubmit=${save}>
    <label>Tags of ${host} (comma-separated) <input type="text" value=${text} autofocus
      onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${(e) => e.key === "Escape" && setEditing(false)} /></label>
    <button type="submit">Save</button> <button type="button" onClick=${() => setEditing(false)}>Cancel</button>
    ${error && html`<span class="error" role="alert">${error}</span>`}
  </form>`;
}

function peerInfo(c) {
  return html`${c.country ? html`<span class="tag geo" title="Country">${c.country}</span>` : ""}
    ${c.org ? html` <span>${c.org}</span>` : ""}${c.asn ? html` <span class="muted">AS${c.asn}</span>` : ""}
    ${(c.autoTags || []).map((t) => html` <span class="tag auto" title="Rule tag">${t}</span>`)}`;
}

export function Connections() {
  const [doc, setDoc] = useState(null);
  const [group, setGroup] = useState("process");
  const [outside, setOutside] = useState(false);
  const [filter, setFilter] = useState("");
  const [saved, setSaved] = useState({});

  usePoll(async () => { setDoc(await get("/v1/connections")); setSaved({}); }, 10000);

  const all = doc ? doc.connections : [];
  const f = filter.trim().toLowerCase();
  const conns = all.filter((c) => (!outside || (c.state === "ESTABLISHED" && c.remoteAddr && isOutside(c.remoteAddr))) &&
    (!f || [c.processName, c.remoteAddr, c.localAddr, c.org, c.country, ...(c.userTags || []), ...(c.autoTags || [])]
      .some((v) => v && String(v).toLowerCase().includes(f))));
  const tagsOf = (c) => saved[c.remoteAddr] ?? c.userTags ?? [];

  const groups = new Map();
  for (const c of conns) {
    const key = group === "process" ? (c.processName || (c.pid ? `pid:${c.pid}` : "unknown")) : (c.remoteAddr || "(no remote peer)");
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(c);
  }
  const keys = [...groups.keys()].sort((a, b) => groups.get(b).length - groups.get(a).length || a.localeCompare(b));
  const s = doc && doc.summary;

  return html`<section class="card wide" aria-labelledby="conn-title">
    <div class="card-head">
      <h2 id="conn-title">Connections</h2>
      <div class="seg" role="group" aria-label="Group by">
        <button type="button" aria-pressed=${group === "process"} onClick=${() => setGroup("process")}>By process</button>
        <button type="button" aria-pressed=${group === "host"} onClick=${() => setGroup("host")}>By remote host</button>
      </div>
    </div>
    <div class="toolbar">
      <label><input type="checkbox" id="outside-only" checked=${outside} onChange=${(e) => setOutside(e.currentTarget.checked)} />
        Established to outside my networks</label>
      <label class="filter">Filter <input type="search" id="conn-filter" value=${filter} onInput=${(e) => setFilter(e.currentTarget.value)} placeholder="process, address, organisation, tag" /></label>
    </div>
    <p class="small" aria-live="polite" id="conn-count">${s ? `${conns.length} shown · ${s.total} sockets, ${s.established} established, ${s.listening} listening, ${s.processes} processes, ${s.remoteHosts} remote hosts` : "Loading…"}</p>
    ${keys.map((k) => {
      const list = groups.get(k);
      const head = list[0];
      return html`<details class="group" open=${keys.length <= 12}>
        <summary><b>${k}</b> <span class="muted">${list.length} connection${list.length === 1 ? "" : "s"}</span>
          ${group === "host" && head.remoteAddr ? html` ${peerInfo(head)}` : ""}</summary>
        ${group === "host" && head.remoteAddr ? html`<div class="host-tags"><${TagEditor} host=${head.remoteAddr} tags=${tagsOf(head)}
          onSaved=${(h, t) => setSaved((x) => ({ ...x, [h]: t }))} /></div>` : ""}
        <table class="grid"><thead><tr><th scope="col">Protocol</th><th scope="col">Local</th><th scope="col">Remote</th><th scope="col">State</th>
          <th scope="col">${group === "process" ? "Peer" : "Process"}</th><th scope="col">Tags</th></tr></thead>
        <tbody>${list.map((c) => html`<tr>
          <td>${c.protocol}</td><td class="mono">${c.localAddr}:${c.localPort}</td>
          <td class="mono">${c.remoteAddr ? `${c.remoteAddr}:${c.remotePort}` : "—"}</td>
          <td>${c.state || c.direction}</td>
          <td>${group === "process" ? (c.remoteAddr ? peerInfo(c) : c.direction) : `${c.processName || "—"}${c.pid ? ` (${c.pid})` : ""}`}</td>
          <td>${c.remoteAddr ? (group === "process"
            ? html`<${TagEditor} host=${c.remoteAddr} tags=${tagsOf(c)} onSaved=${(h, t) => setSaved((x) => ({ ...x, [h]: t }))} />`
            : tagsOf(c).map((t) => html`<span class="tag user">${t}</span> `)) : ""}</td>
        </tr>`)}</tbody></table>
      </details>`;
    })}
  </section>`;
}
