// The history chart: processor, memory and disk in percent on the left axis,
// the one-minute load on the right, the baseline's usual level drawn as a
// band, activity markers on the time axis. Drag to zoom, double-click or
// "Reset zoom" to see the whole window again; the read-out follows the
// pointer.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { when } from "./format.js";

export const SERIES = [
  { key: "cpuPercent", label: "Processor", color: "#2563eb", unit: "%" },
  { key: "memPercent", label: "Memory", color: "#9333ea", unit: "%" },
  { key: "diskPercent", label: "Disk", color: "#b45309", unit: "%" },
  { key: "loadAvg1", label: "Load (1 min)", color: "#047857", unit: "" },
];

// Columns for uPlot from the history samples: times in Unix seconds, one
// array per series (null where a sample has no value).
export function columns(samples) {
  const n = samples.length;
  const cols = [new Float64Array(n), ...SERIES.map(() => new Array(n))];
  for (let i = 0; i < n; i++) {
    const s = samples[i];
    cols[0][i] = Date.parse(s.ts) / 1000;
    for (let k = 0; k < SERIES.length; k++) {
      const v = s[SERIES[k].key];
      cols[k + 1][i] = v == null ? null : v;
    }
  }
  return cols;
}

function fmtValue(v, unit) {
  if (v == null) return "—";
  return unit === "%" ? `${v.toFixed(1)} %` : v.toFixed(2);
}

// Time-axis labels in the browser's locale and zone: clock times within a
// day or two, dates beyond.
const clock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const day = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const dayClock = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
function timeTicks(u, splits) {
  const span = u.scales.x.max - u.scales.x.min;
  const f = span > 4 * 86400 ? day : span > 86400 ? dayClock : clock;
  return splits.map((t) => f.format(new Date(t * 1000)));
}

// Draws the baseline bands (usual ± the threshold) and the activity marks.
function overlays(getBands, getMarks) {
  return {
    hooks: {
      drawClear: [(u) => {
        const { ctx } = u;
        const { left, top, width, height } = u.bbox;
        ctx.save();
        for (const band of getBands()) {
          const y1 = u.valToPos(band.hi, "y", true);
          const y0 = u.valToPos(band.lo, "y", true);
          ctx.fillStyle = band.fill;
          ctx.fillRect(left, Math.max(top, y1), width, Math.min(top + height, y0) - Math.max(top, y1));
        }
        ctx.restore();
      }],
      draw: [(u) => {
        const { ctx } = u;
        const { top, height } = u.bbox;
        const [min, max] = [u.scales.x.min, u.scales.x.max];
        ctx.save();
        ctx.fillStyle = "#dc2626";
        for (const m of getMarks()) {
          if (m.t < min || m.t > max) continue;
          const x = u.valToPos(m.t, "x", true);
          ctx.beginPath();
          ctx.moveTo(x, top + height);
          ctx.lineTo(x - 6 * devicePixelRatio, top + height + 9 * devicePixelRatio);
          ctx.lineTo(x + 6 * devicePixelRatio, top + height + 9 * devicePixelRatio);
          ctx.closePath();
          ctx.fill();
        }
        ctx.restore();
      }],
    },
  };
}

export class HistoryChart {
  constructor(el, { width, height = 260, onCursor, onScale }) {
    this.bands = [];
    this.marks = [];
    const opts = {
      width, height,
      cursor: { drag: { x: true, y: false, setScale: true }, focus: { prox: 24 } },
      legend: { show: false },
      scales: { x: { time: true }, y: { range: [0, 100] }, load: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
      axes: [
        { stroke: "#334155", grid: { stroke: "#e2e8f0" }, values: timeTicks, space: 70 },
        { stroke: "#334155", grid: { stroke: "#e2e8f0" }, values: (u, vals) => vals.map((v) => `${v} %`), size: 56 },
        { scale: "load", side: 1, stroke: "#047857", grid: { show: false }, size: 44 },
      ],
      series: [
        { value: (u, v) => when(v) },
        ...SERIES.map((s) => ({
          label: s.label, stroke: s.color, width: 1.5, spanGaps: false, points: { show: false },
          scale: s.unit === "%" ? "y" : "load", value: (u, v) => fmtValue(v, s.unit),
        })),
      ],
      plugins: [overlays(() => this.bands, () => this.marks)],
      hooks: {
        setCursor: [(u) => onCursor && onCursor(u.cursor.idx == null ? null : this.readout(u.cursor.idx))],
        setScale: [(u, key) => key === "x" && onScale && onScale(u.scales.x.min, u.scales.x.max, this.zoomed())],
      },
    };
    this.plot = new uPlot(opts, [[], [], [], [], []], el);
  }

  readout(idx) {
    if (!this.plot) return null;
    const d = this.plot.data;
    return { t: d[0][idx], values: SERIES.map((s, k) => ({ ...s, text: fmtValue(d[k + 1][idx], s.unit) })) };
  }

  setData(cols, bands = [], marks = []) {
    this.bands = bands;
    this.marks = marks;
    this.plot.setData(cols, true);
  }

  resetZoom() {
    const x = this.plot.data[0];
    if (x.length) this.plot.setScale("x", { min: x[0], max: x[x.length - 1] });
  }

  zoomed() {
    if (!this.plot) return false;  // still being built
    const x = this.plot.data[0];
    return x.length > 0 && (this.plot.scales.x.min > x[0] || this.plot.scales.x.max < x[x.length - 1]);
  }

  setSize(width) { this.plot.setSize({ width, height: this.plot.height }); }
  destroy() { this.plot.destroy(); }
}
