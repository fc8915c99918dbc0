import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { html } from "htm/preact";
import "./style.css";
import { get, prefetch, probeToken, setToken, token, whenUnauthorized } from "./api.js";
import { Overview } from "./overview.js";
import { Processes } from "./processes.js";
import { Connections } from "./connections.js";
import { Agent } from "./agent.js";

const VIEWS = [
  { id: "overview", label: "Overview", view: Overview },
  { id: "processes", label: "Processes", view: Processes },
  { id: "connections", label: "Connections", view: Connections },
  { id: "agent", label: "Health & fleet", view: Agent },
];

// The first view's documents are asked for at once, in parallel with the
// token check, rather than one after the other as the views mount.
const FIRST = {
  overview: ["/v1/history?range=1h", "/v1/baseline", "/v1/profile", "/v1/history/activity?range=1h", "/v1/activity?limit=1"],
  processes: ["/v1/processes?limit=500"],
  connections: ["/v1/connections"],
  agent: ["/v1/health-watch", "/v1/profile", "/v1/autonomy", "/v1/processes?limit=200"],
};
prefetch(["/v1/health", ...(FIRST[viewFromHash()] || [])]);

function viewFromHash() {
  const id = location.hash.replace(/^#\/?/, "");
  return VIEWS.some((v) => v.id === id) ? id : "overview";
}

function TokenPrompt({ wrong, onDone }) {
  const [value, setValue] = useState("");
  const submit = async (e) => {
    e.preventDefault();
    setToken(value.trim());
    onDone(await probeToken());
  };
  return html`<main class="token-box" aria-labelledby="token-title">
    <h1 id="token-title">This agent asks for its access token</h1>
    <p>The token is in the agent's configuration ("token"). It is kept in this tab only and forgotten when the tab closes.</p>
    <form onSubmit=${submit}>
      <label for="token-input">Access token</label>
      <input id="token-input" type="password" autocomplete="off" required value=${value}
        onInput=${(e) => setValue(e.currentTarget.value)} autofocus />
      <button type="submit">Unlock</button>
    </form>
    ${wrong && html`<p class="error" role="alert" id="token-wrong">That token is not right: the agent refused it. Check it and try again.</p>`}
  </main>`;
}

function App() {
  const [auth, setAuth] = useState("probing");  // probing | none | ok | needed | wrong | down
  const [view, setView] = useState(viewFromHash());
  const [health, setHealth] = useState(null);

  useEffect(() => {
    const onHash = () => setView(viewFromHash());
    addEventListener("hashchange", onHash);
    whenUnauthorized(() => setAuth(token() ? "wrong" : "needed"));
    get("/v1/health").then(setHealth).catch(() => {});
    probeToken().then(setAuth).catch(() => setAuth("down"));
    return () => removeEventListener("hashchange", onHash);
  }, []);

  if (auth === "probing") return html`<main class="loading" aria-busy="true">Connecting to the agent…</main>`;
  if (auth === "down") return html`<main class="token-box"><h1>Brackenwatcher dashboard</h1><p class="error" role="alert">Couldn't read the agent. Is it running?</p></main>`;
  if (auth === "needed" || auth === "wrong") {
    return html`<${TokenPrompt} wrong=${auth === "wrong"} onDone=${setAuth} />`;
  }
  const tokenConfigured = auth === "ok";
  const current = VIEWS.find((v) => v.id === view);
  return html`<header class="top">
      <div class="brand"><span class="dot" aria-hidden="true"></span> Brackenwatcher
        <span class="host">${health ? health.host.hostname : ""}</span></div>
      <nav aria-label="Views"><ul>
        ${VIEWS.map((v) => html`<li><a href=${`#/${v.id}`} aria-current=${v.id === view ? "page" : undefined}>${v.label}</a></li>`)}
      </ul></nav>
      <div class="badge">● Local agent — data stays on this machine</div>
    </header>
    <main id="main" tabindex="-1">
      <h1 class="visually-hidden">${current.label}</h1>
      <${current.view} health=${health} tokenConfigured=${tokenConfigured} />
    </main>`;
}

render(html`<${App} />`, document.getElementById("app"));
