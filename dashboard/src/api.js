// The local API, same origin only. The access token, when the agent has one,
// is kept in sessionStorage (gone when the tab closes) and sent with every
// request as a bearer token.
const KEY = "brackenwatch.token";

export class Unauthorized extends Error {}

export function token() {
  try { return sessionStorage.getItem(KEY) || ""; } catch { return ""; }
}

export function setToken(value) {
  try {
    if (value) sessionStorage.setItem(KEY, value); else sessionStorage.removeItem(KEY);
  } catch { /* storage refused: the token lives for this request only */ }
}

let onUnauthorized = () => {};
export function whenUnauthorized(fn) { onUnauthorized = fn; }

// Answers asked for before the views need them (the first view's documents,
// all at once as the page starts), kept for a few seconds: path → {at, token,
// answer}, where answer resolves to {status, doc}.
const early = new Map();
const EARLY_MS = 5000;

function raw(path, t) {
  const headers = { accept: "application/json" };
  if (t) headers.authorization = `Bearer ${t}`;
  return fetch(path, { headers, credentials: "omit", cache: "no-store", referrerPolicy: "no-referrer" })
    .then(async (res) => ({ status: res.status, doc: await res.json().catch(() => null) }))
    .catch(() => ({ status: 0, doc: null }));
}

export function prefetch(paths) {
  const t = token();
  for (const path of paths) early.set(path, { at: Date.now(), token: t, answer: raw(path, t) });
}

export async function call(method, path, body) {
  if (method === "GET" && early.has(path)) {
    const e = early.get(path);
    if (Date.now() - e.at < EARLY_MS && e.token === token()) {
      const { status, doc } = await e.answer;
      if (status === 200) return doc;
    }
    early.delete(path);
  }
  const headers = { accept: "application/json" };
  const t = token();
  if (t) headers.authorization = `Bearer ${t}`;
  if (body !== undefined) headers["content-type"] = "application/json";
  const res = await fetch(path, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "omit", cache: "no-store", referrerPolicy: "no-referrer",
  });
  if (res.status === 401) {
    onUnauthorized();
    throw new Unauthorized("unauthorized");
  }
  let doc = null;
  try { doc = await res.json(); } catch { /* no JSON body */ }
  if (!res.ok) {
    const err = new Error(doc && doc.error ? doc.error : `HTTP ${res.status}`);
    err.status = res.status;
    err.doc = doc;
    throw err;
  }
  return doc;
}

export const get = (path) => call("GET", path);
export const post = (path, body) => call("POST", path, body);
export const del = (path) => call("DELETE", path);

// Whether the agent needs a token: the health document is open, the
// diagnostics are not. Answers "none" (no token configured), "ok" (the stored
// one is right), "wrong" (the stored one is refused) or "needed".
// The answer without a token is kept as the first diagnostics document when
// the agent needs none.
export async function probeToken() {
  const t = token();
  const withToken = t ? raw("/v1/diagnostics", t) : null;
  const open = raw("/v1/diagnostics", "");
  early.set("/v1/diagnostics", { at: Date.now(), token: "", answer: open });
  if ((await open).status !== 401) {
    if (t) early.set("/v1/diagnostics", { at: Date.now(), token: t, answer: open });
    return "none";
  }
  if (!t) return "needed";
  early.set("/v1/diagnostics", { at: Date.now(), token: t, answer: withToken });
  return (await withToken).status === 401 ? "wrong" : "ok";
}
