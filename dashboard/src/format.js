// Number and time formats as a person expects them: binary byte units,
// percentages with one decimal, times in the browser's own time zone.
const units = ["B", "KB", "MB", "GB", "TB"];

export function bytes(n) {
  if (!n || n < 0) return "0 B";
  const i = Math.min(4, Math.floor(Math.log(n) / Math.log(1024)));
  const v = n / 1024 ** i;
  return `${i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

export const rate = (n) => `${bytes(n)}/s`;

export function percent(n) {
  return n == null || Number.isNaN(n) ? "—" : `${Number(n).toFixed(1)} %`;
}

export function duration(s) {
  s = Math.max(0, Math.floor(s || 0));
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${s} s`;
}

export const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "local time";

const dateTime = new Intl.DateTimeFormat(undefined, {
  year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
  timeZoneName: "short",
});

// A Date, Unix seconds or RFC 3339 text, in local time with the zone.
export function when(t) {
  if (t == null || t === "" || t === 0) return "—";
  const d = t instanceof Date ? t : typeof t === "number" ? new Date(t * 1000) : new Date(t);
  return Number.isNaN(d.getTime()) ? String(t) : dateTime.format(d);
}

export function ago(unixSeconds, now = Date.now() / 1000) {
  if (!unixSeconds) return "never";
  const s = Math.max(0, Math.round(now - unixSeconds));
  if (s < 90) return `${s} s ago`;
  if (s < 5400) return `${Math.round(s / 60)} min ago`;
  if (s < 172800) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}
