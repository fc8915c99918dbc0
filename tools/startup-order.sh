#!/usr/bin/env bash
# Writes src/startup.order: the functions of the agent that a start and its
# first answers run, in the order they first run. The link places them side
# by side, so that a started agent keeps few pages of its code resident.
#
#   tools/startup-order.sh [build/brackenwatch-agent] [src/startup.order]
#
# Needs valgrind and curl. Run it after changes that move start-up work
# between functions; a stale list costs only memory.
set -euo pipefail

agent="${1:-build/brackenwatch-agent}"
out="${2:-src/startup.order}"
port=47990
command -v valgrind >/dev/null || { echo "startup-order: valgrind is needed" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf '{"port": %d}\n' "$port" >"$work/config.json"
BW_DATA_DIR="$work" valgrind --tool=callgrind --demangle=no --compress-strings=no --dump-line=no \
  --callgrind-out-file="$work/callgrind.out" "$agent" run >"$work/agent.log" 2>&1 &
pid=$!
# Under valgrind a start takes seconds; the first answer ends it.
for _ in $(seq 300); do
  curl -sk -o /dev/null "https://127.0.0.1:$port/v1/health" && break
  sleep 0.2
done
for path in /v1/health /v1/health; do
  curl -sk -o /dev/null "https://127.0.0.1:$port$path" || true
done
sleep 3
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=""

# The names of the functions that ran inside the agent's own file, first
# run first.
name="$(basename "$agent")"
awk -v name="$name" '
  /^ob=/ { object = substr($0, 4); n = split(object, parts, "/"); mine = (parts[n] == name) }
  /^fn=/ && mine { fn = substr($0, 4); if (fn !~ /^0x/ && !(fn in seen)) { seen[fn] = 1; print fn } }
' "$work/callgrind.out" >"$out"
echo "startup-order: $(wc -l <"$out") functions in $out"
