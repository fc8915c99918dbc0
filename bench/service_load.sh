#!/usr/bin/env bash
# Load on the running agent: wrk with 2 threads and 64 connections for 20 s on
# GET /v1/health and on GET /v1/processes, and the agent's resident memory
# before and after each run. Loopback only; stops the agent it starts.
#   bench/service_load.sh [build folder] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-20}
agent=$(realpath "$build/brackenwatch-agent")
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "{\"port\": $port}" > "$dir/config.json"
BW_DATA_DIR=$dir "$agent" run > "$dir/out.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  curl -sk "https://127.0.0.1:$port/v1/health" >/dev/null && break
  sleep 0.1
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
for path in /v1/health /v1/processes; do
  curl -sk "https://127.0.0.1:$port$path" >/dev/null
  before=$(rss)
  echo "== GET $path: wrk -t2 -c64 -d${seconds}s"
  wrk -t2 -c64 -d"${seconds}s" --latency "https://127.0.0.1:$port$path" | grep -E 'Requests/sec|Latency |requests in|Socket errors|Non-2xx|99%'
  sleep 1
  after=$(rss)
  echo "   resident memory: before ${before} KiB, after ${after} KiB, change $((after - before)) KiB"
done
