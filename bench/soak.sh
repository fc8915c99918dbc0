#!/usr/bin/env bash
# Soak of the running agent: steady dashboard-like load for a set time, a wrk
# burst every minute, connections opened and closed, background collection
# every second so the history database grows, and history rows aged past the
# retention beforehand so the hourly prune has work. Resident memory, open
# descriptors, threads and the size of every SQLite file are sampled every few
# seconds into a CSV, plotted to a PNG with gnuplot. Loopback only; stops the
# agent and the load it starts.
#   bench/soak.sh [build folder] [minutes] [output folder]
#
# With "faults" first, the soak of an enrolled agent (the test build) against
# the stand-in fleet (bw_soak_fleet) with faults on a schedule instead:
#   bench/soak.sh faults [build folder] [minutes] [work folder] [output folder] [seconds per minute]
#   bench/soak.sh faults-report <work folder> [output folder]
# The schedule is written in soak minutes (60 s each, fewer with the last
# argument, for the compressed run of the test suite): the fleet down for
# minutes 20-30 of every hour, SIGKILL every 45 minutes (the script starts the
# agent again as its service manager would, after a second), the data folder
# (a 64 MiB tmpfs of its own) filled up for minutes 50-57, the agent's wall
# clock stepped 30 minutes back at minute 65 and to 30 minutes ahead at minute
# 100 (the test build's clock offset file; the host clock is never touched),
# 60 files written under its home every 11 minutes (a mass-change event each
# time the sensor's cooldown allows) and a freshly signed action on every
# directive pass. Samples go to <work folder>/samples.csv and the fault marks
# to faults.log; at the end the run stops everything, copies the databases out
# of the tmpfs and runs faults-report, which checks every database, accounts
# for every event id and plots to <output folder>/soak-faults.png. Needs root
# (the tmpfs). Exit status 0 only when every check passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  faults | faults-report) exec bash "$here/soak_faults.sh" "$@" ;;
esac
build=${1:-build}
minutes=${2:-65}
out=${3:-docs}
every=5
agent=$(realpath "$build/brackenwatch-agent")
for tool in wrk gnuplot sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
mkdir -p "$out"
out=$(realpath "$out")

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/config.json" <<EOF
{"port": $port, "mode": "background", "intervalSeconds": 1, "retentionDays": 14,
 "consent": {"acceptedAt": "2026-01-01T00:00:00Z", "version": 1}}
EOF

pid=""
loadpid=""
stop_all() {
  [ -n "$loadpid" ] && kill -TERM "$loadpid" 2>/dev/null && wait "$loadpid" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  return 0
}
trap 'stop_all; rm -rf "$dir"' EXIT

start_agent() {
  BW_DATA_DIR=$dir "$agent" run >> "$dir/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    curl -sk "https://127.0.0.1:$port/v1/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "the agent did not answer"; cat "$dir/out.log"; exit 1
}

# A first start creates the databases; the aged rows go in while it is down:
# one row a minute for 14 days, ending 20 days ago, in both sample tables.
start_agent
kill -TERM "$pid"; wait "$pid" || true; pid=""
now=$(date +%s)
aged_end=$((now - 20 * 86400))
aged_start=$((aged_end - 14 * 86400))
sqlite3 "$dir/data/history.db" <<EOF
WITH RECURSIVE t(ts) AS (SELECT $aged_start UNION ALL SELECT ts + 60 FROM t WHERE ts + 60 < $aged_end)
INSERT OR REPLACE INTO samples(ts,cpu,mem,disk) SELECT ts, 10, 40, 50 FROM t;
WITH RECURSIVE t(ts) AS (SELECT $aged_start UNION ALL SELECT ts + 60 FROM t WHERE ts + 60 < $aged_end)
INSERT OR REPLACE INTO agg_samples(ts,cpu,mem,net,procs) SELECT ts, 10, 40, 1000, 200 FROM t;
EOF
aged=$(sqlite3 "$dir/data/history.db" "SELECT (SELECT COUNT(*) FROM samples) || ' ' || (SELECT COUNT(*) FROM agg_samples)")
echo "aged rows before the run (samples, agg_samples): $aged"
start_agent
echo "agent pid $pid on port $port, data folder $dir, $minutes minutes"

python3 "$here/soak_load.py" "$port" "$dir/load.json" &
loadpid=$!

csv="$out/soak.csv"
echo "seconds,rss_kib,fds,threads,history_db,history_wal,history_shm,other_db_bytes,samples_rows,agg_rows,aged_rows" > "$csv"
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
wrk_failed=0
wrk_requests=0
start=$(date +%s)
deadline=$((start + minutes * 60))
next_burst=$((start + 60))
while [ "$(date +%s)" -lt "$deadline" ]; do
  t=$(($(date +%s) - start))
  kill -0 "$pid" 2>/dev/null || { echo "the agent exited"; tail -20 "$dir/out.log"; exit 1; }
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  other=0
  for f in "$dir"/data/*.db "$dir"/data/*.db-wal "$dir"/data/*.db-shm; do
    case "$(basename "$f")" in history.db*|'*'*) continue ;; esac
    other=$((other + $(size "$f")))
  done
  rows=$(sqlite3 -cmd ".timeout 5000" "$dir/data/history.db" \
    "SELECT (SELECT COUNT(*) FROM samples)||','||(SELECT COUNT(*) FROM agg_samples)||','||(SELECT COUNT(*) FROM samples WHERE ts < $aged_end + 1)" 2>/dev/null || echo ",,")
  echo "$t,$rss,$fds,$threads,$(size "$dir/data/history.db"),$(size "$dir/data/history.db-wal"),$(size "$dir/data/history.db-shm"),$other,$rows" >> "$csv"
  if [ "$(date +%s)" -ge "$next_burst" ]; then
    next_burst=$((next_burst + 60))
    result=$(wrk -t1 -c32 -d5s "https://127.0.0.1:$port/v1/health" 2>&1 || true)
    n=$(echo "$result" | awk '/requests in/ {print $1}')
    wrk_requests=$((wrk_requests + ${n:-0}))
    bad=$(echo "$result" | awk '/Non-2xx/ {print $NF} /Socket errors/ {gsub(",",""); print $4+$6+$8+$10}' | paste -sd+ | bc 2>/dev/null || echo 0)
    wrk_failed=$((wrk_failed + ${bad:-0}))
  else
    sleep "$every"
  fi
done

kill -TERM "$loadpid"; wait "$loadpid" || true; loadpid=""
echo "== load: $(cat "$dir/load.json")"
echo "== wrk bursts: $wrk_requests requests, $wrk_failed failed"
echo "== first and last samples (seconds,rss_kib,fds,threads,history_db,wal,shm,other,samples,agg,aged):"
sed -n 2p "$csv"; tail -1 "$csv"
echo "== agent log lines with error: $(grep -ci error "$dir/out.log" || true)"

gnuplot <<EOF
set terminal pngcairo size 1200,900 font ",10"
set output "$out/soak.png"
set datafile separator ","
set multiplot layout 3,1 title "brackenwatch-agent soak: $minutes min, dashboard load + wrk burst every minute, 1 s sampling"
set xlabel "minutes"
set key left top
set ylabel "RSS (MiB)"
plot "$csv" using (\$1/60):(\$2/1024) with lines title "resident memory"
set ylabel "count"
set yrange [0:*]
plot "$csv" using (\$1/60):3 with lines title "open descriptors", "" using (\$1/60):4 with lines title "threads"
set ylabel "bytes (KiB)"
plot "$csv" using (\$1/60):(\$5/1024) with lines title "history.db", "" using (\$1/60):(\$6/1024) with lines title "history.db-wal", "" using (\$1/60):(\$7/1024) with lines title "history.db-shm", "" using (\$1/60):(\$8/1024) with lines title "other SQLite files"
unset multiplot
EOF
echo "== plot: $out/soak.png, samples: $csv"
