// node build.mjs <output folder> <generated C++ file>
//
// Bundles and minifies the dashboard with the pinned bundler into
// <output folder>/dist, gzips every file at the highest level, and writes the
// C++ source that carries both forms in the agent, with manifest.json (every
// asset with its sizes) beside it.
import { build } from "vite";
import { gzipSync, constants } from "node:zlib";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, renameSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const [outDir, cppPath] = process.argv.slice(2);
if (!outDir || !cppPath) {
  console.error("usage: node build.mjs <output folder> <generated C++ file>");
  process.exit(2);
}
const root = dirname(fileURLToPath(import.meta.url));
const dist = resolve(outDir, "dist");
await build({ root, configFile: join(root, "vite.config.js"), build: { outDir: dist } });

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

// A C++ string literal for any bytes: printable ASCII as is, the rest as
// three-digit octal escapes (which never run into a following digit).
function literal(bytes) {
  let out = '"';
  let line = 0;
  for (const b of bytes) {
    let piece;
    if (b === 0x22) piece = '\\"';
    else if (b === 0x5c) piece = "\\\\";
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) piece = String.fromCharCode(b);
    else piece = "\\" + b.toString(8).padStart(3, "0");
    out += piece;
    line += piece.length;
    if (line > 400) {
      out += '"\n    "';
      line = 0;
    }
  }
  return out + '"';
}

const files = walk(dist).sort();
const assets = files.map((path) => {
  const rel = relative(dist, path).split("\\").join("/");
  const ext = rel.slice(rel.lastIndexOf("."));
  const body = readFileSync(path);
  const gzip = gzipSync(body, { level: constants.Z_BEST_COMPRESSION });
  return {
    name: rel === "index.html" ? "" : rel,
    type: types[ext] ?? "application/octet-stream",
    body,
    gzip: gzip.length < body.length ? gzip : Buffer.alloc(0),
    immutable: rel.startsWith("assets/"),
  };
});
if (!assets.some((a) => a.name === "")) {
  console.error("build.mjs: the bundle has no index.html");
  process.exit(1);
}

let cpp = "// Generated at build time from dashboard/ by build.mjs; do not edit.\n";
cpp += '#include "dashboard/dashboard.h"\n\nnamespace bw::dashboard {\nnamespace {\n\n';
assets.forEach((a, i) => {
  cpp += `constexpr char kBody${i}[] =\n    ${literal(a.body)};\n`;
  cpp += `constexpr char kGzip${i}[] =\n    ${literal(a.gzip)};\n`;
});
cpp += "\nconstexpr Asset kAssets[] = {\n";
assets.forEach((a, i) => {
  cpp += `    {${literal(Buffer.from(a.name))}, ${literal(Buffer.from(a.type))}, {kBody${i}, sizeof kBody${i} - 1}, ` +
    `{kGzip${i}, sizeof kGzip${i} - 1}, ${a.immutable}},\n`;
});
cpp += "};\n\n}  // namespace\n\nstd::span<const Asset> assets() { return kAssets; }\n\n}  // namespace bw::dashboard\n";

mkdirSync(dirname(cppPath), { recursive: true });
// Written under another name and renamed, so that an interrupted build never
// leaves half a file that looks up to date.
writeFileSync(cppPath + ".tmp", cpp);
renameSync(cppPath + ".tmp", cppPath);
const manifest = assets.map((a) => ({ name: a.name, type: a.type, bytes: a.body.length, gzipBytes: a.gzip.length || a.body.length }));
writeFileSync(join(outDir, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");
