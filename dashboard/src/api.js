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

export async function call(method, path, body) {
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
export async function probeToken() {
  const ask = (headers) => fetch("/v1/diagnostics", { headers, credentials: "omit", cache: "no-store" });
  const open = await ask({ accept: "application/json" });
  if (open.status !== 401) return "none";
  const t = token();
  if (!t) return "needed";
  const res = await ask({ accept: "application/json", authorization: `Bearer ${t}` });
  return res.status === 401 ? "wrong" : "ok";
}
