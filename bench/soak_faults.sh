#!/usr/bin/env bash
# The fault schedule of bench/soak.sh (see there): run with "faults", or
# "faults-report" to check and plot the data of a run (finished or cut off).
#   bench/soak.sh faults [build folder] [minutes] [work folder] [output folder] [seconds per minute]
#   bench/soak.sh faults-report <work folder> [output folder]
set -uo pipefail

report() {
  local work=$1 out=${2:-docs}
  mkdir -p "$out"
  local data=$work/final-data
  [ -d "$data" ] || data=$work/data/data
  local ok=1
  {
    echo "== soak with faults: $(head -1 "$work/run.txt" 2>/dev/null)"
    echo "-- faults applied (soak second, mark):"
    cat "$work/faults.log" 2>/dev/null
    echo "-- agent lives: $(grep -c ' start ' "$work/faults.log") starts, $(grep -c ' kill ' "$work/faults.log") SIGKILLs," \
      "$(grep -c ' exited ' "$work/faults.log") unexpected exits"
    echo "-- integrity_check of every database in $data:"
    for db in "$data"/*.db; do
      [ -e "$db" ] || continue
      result=$(sqlite3 -cmd ".timeout 5000" "$db" "PRAGMA integrity_check" 2>&1 | paste -sd' ')
      echo "   $(basename "$db"): $result"
      [ "$result" = ok ] || echo "   FAILED: integrity_check of $(basename "$db")"
    done
    # Every event id ever seen in the outbox must have reached the fleet or
    # still be in the outbox.
    sort -u "$work/outbox-seen.log" 2>/dev/null > "$work/ids-outbox-seen"
    awk '$3 == "new" {print $1}' "$work/fleet/events.log" 2>/dev/null | sort -u > "$work/ids-fleet"
    sqlite3 -cmd ".timeout 5000" "$data/forward.db" "SELECT event_id FROM outbox" 2>/dev/null | sort -u > "$work/ids-outbox-end"
    sort -u "$work/ids-fleet" "$work/ids-outbox-end" > "$work/ids-accounted"
    comm -23 "$work/ids-outbox-seen" "$work/ids-accounted" > "$work/ids-lost"
    echo "-- events: $(wc -l < "$work/fleet/events.log" 2>/dev/null || echo 0) received by the fleet," \
      "$(wc -l < "$work/ids-fleet") distinct ids," \
      "$(awk '$3 == "dup"' "$work/fleet/events.log" 2>/dev/null | wc -l) duplicates (de-duplicated by id);" \
      "$(wc -l < "$work/ids-outbox-end") still in the outbox; $(wc -l < "$work/ids-outbox-seen") distinct ids seen in the outbox" \
      "during the run; lost (seen, neither received nor held): $(wc -l < "$work/ids-lost")"
    echo "   by type (distinct ids at the fleet):"
    awk '$3 == "new" {print "     " $2}' "$work/fleet/events.log" 2>/dev/null | sort | uniq -c
    echo "   file bursts written: $(grep -c ' burst ' "$work/faults.log")"
    [ -s "$work/ids-lost" ] && echo "   FAILED: lost event ids: $(paste -sd' ' "$work/ids-lost")"
    echo "-- signed actions: $(grep -c . "$work/fleet/results.log" 2>/dev/null || echo 0) results reported, by message:"
    cut -d' ' -f2- "$work/fleet/results.log" 2>/dev/null | sort | uniq -c | sed 's/^/   /'
    [ -f "$work/fleet/counts.txt" ] && sed 's/^/   fleet: /' "$work/fleet/counts.txt"
    echo "-- each agent life (life, samples, RSS KiB and descriptors at its 2nd minute and at its end, CPU % of a core):"
    awk -F, -v u="$(cat "$work/unit" 2>/dev/null || echo 60)" -v hz="$(getconf CLK_TCK)" '
      NR > 1 && $5 != "" {
        l = $3
        if (!(l in n)) { order[++lives] = l; t0[l] = $1; c0[l] = $4 }
        n[l]++
        if ($1 - t0[l] <= 2 * u) { r2[l] = $5; f2[l] = $6 }
        rl[l] = $5; fl[l] = $6; tl[l] = $1; cl[l] = $4
      }
      END {
        for (i = 1; i <= lives; i++) {
          l = order[i]
          cpu = tl[l] > t0[l] ? 100 * (cl[l] - c0[l]) / hz / (tl[l] - t0[l]) : 0
          printf "   %s: %d samples, rss %s -> %s, fds %s -> %s, cpu %.3f %%\n", l, n[l], r2[l], rl[l], f2[l], fl[l], cpu
        }
      }' "$work/samples.csv"
  } > "$work/summary.txt"
  grep -q "FAILED" "$work/summary.txt" && ok=0
  [ "$(grep -c ' exited ' "$work/faults.log")" = 0 ] || ok=0
  echo "-- overall: $([ $ok = 1 ] && echo PASS || echo FAIL)" >> "$work/summary.txt"
  cat "$work/summary.txt"

  # CPU per sample from the tick deltas within one life.
  awk -F, -v hz="$(getconf CLK_TCK)" 'NR == 1 {next} $5 != "" {
      if ($3 == pl && $1 > pt) printf "%s,%.4f\n", $1, 100 * ($4 - pc) / hz / ($1 - pt)
      pl = $3; pt = $1; pc = $4 }' "$work/samples.csv" > "$work/cpu.csv"
  local marks=""
  while read -r t kind rest; do
    case "$kind" in
      kill) marks+="set arrow from $t/60.0, graph 0 to $t/60.0, graph 1 nohead lc rgb 'red' dt 2"$'\n' ;;
      fleet-down) marks+="set object rect from $t/60.0, graph 0 to FD_END, graph 1 fc rgb '#ffdddd' fs solid 0.5 noborder behind"$'\n' ;;
      fleet-up) marks=${marks//FD_END/$t/60.0} ;;
      disk-full) marks+="set object rect from $t/60.0, graph 0 to DF_END, graph 1 fc rgb '#ddddff' fs solid 0.5 noborder behind"$'\n' ;;
      disk-freed) marks=${marks//DF_END/$t/60.0} ;;
      clock) marks+="set arrow from $t/60.0, graph 0 to $t/60.0, graph 1 nohead lc rgb 'dark-green' dt 3"$'\n' ;;
    esac
  done < "$work/faults.log"
  local last
  last=$(tail -1 "$work/samples.csv" | cut -d, -f1)
  marks=${marks//FD_END/$last/60.0}
  marks=${marks//DF_END/$last/60.0}
  gnuplot <<EOF
set terminal pngcairo size 1200,1000 font ",10"
set output "$out/soak-faults.png"
set datafile separator ","
set multiplot layout 4,1 title "brackenwatch-agent soak with faults: enrolled, stand-in fleet; pink: fleet down, blue: data folder full, red: SIGKILL, green: clock step"
set xlabel "minutes"
set key left top
set offsets 0, 0, graph 0.08, 0
$marks
set ylabel "CPU (% of a core)"
plot "$work/cpu.csv" using (\$1/60):2 with lines title "agent CPU"
set ylabel "RSS (MiB)"
plot "$work/samples.csv" using (\$1/60):(\$5/1024) with lines title "resident memory"
set ylabel "count"
set yrange [0:*]
plot "$work/samples.csv" using (\$1/60):6 with lines title "open descriptors", "" using (\$1/60):7 with lines title "threads"
set ylabel "events"
plot "$work/samples.csv" using (\$1/60):8 with lines title "outbox depth"
unset multiplot
EOF
  echo "== plot: $out/soak-faults.png, summary: $work/summary.txt"
  [ $ok = 1 ]
}

if [ "$1" = faults-report ]; then
  [ $# -ge 2 ] || { echo "usage: bench/soak.sh faults-report <work folder> [output folder]"; exit 2; }
  report "$2" "${3:-docs}"
  exit
fi

shift
build=${1:-build}
minutes=${2:-125}
work=${3:-/var/tmp/bw-soak-faults}
out=${4:-docs}
unit=${5:-60}
every=$((unit >= 20 ? 5 : 1))
for tool in gnuplot sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: the soak mounts a tmpfs for the data folder, which needs root"; exit 77; }
rm -rf "$work"
mkdir -p "$work/bin" "$work/fleet" "$work/data" "$work/home/Documents" "$out"
work=$(realpath "$work")
out=$(realpath "$out")
# Copies, so that rebuilding the tree does not touch the run.
cp "$build/tests/brackenwatch-agent-test" "$build/bench/bw_soak_fleet" "$work/bin/"
echo "$unit" > "$work/unit"
echo "$minutes soak minutes of $unit s, started $(date -u +%FT%TZ), agent $(realpath "$build/tests/brackenwatch-agent-test")" > "$work/run.txt"
mount -t tmpfs -o size=64m,mode=0755 bw-soak "$work/data" || { echo "skipped: the kernel refuses a tmpfs here"; exit 77; }
echo 0 > "$work/clock-offset"

pid=""
fleetpid=""
start=$(date +%s)
now() { echo $(($(date +%s) - start)); }
mark() { echo "$(now) $*" >> "$work/faults.log"; }
finish() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$fleetpid" ] && kill -TERM "$fleetpid" 2>/dev/null && wait "$fleetpid" 2>/dev/null
  pid=""
  fleetpid=""
  rm -f "$work/data/filler"
  if mountpoint -q "$work/data"; then
    mkdir -p "$work/final-data"
    cp -a "$work/data/data/." "$work/final-data/" 2>/dev/null
    cp -a "$work/data/data/agent.log" "$work/agent.log" 2>/dev/null
    umount "$work/data"
  fi
}
trap finish EXIT
trap 'exit 1' INT TERM

"$work/bin/bw_soak_fleet" "$work/fleet" agent-soak $((unit >= 20 ? 60 : 2)) >> "$work/fleet/out.log" 2>&1 &
fleetpid=$!
for _ in $(seq 100); do [ -s "$work/fleet/fleet.port" ] && break; sleep 0.1; done
fleetport=$(cat "$work/fleet/fleet.port") || { echo "the fleet stand-in did not start"; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/data/config.json" <<EOF
{"port": $port, "mode": "background", "intervalSeconds": 5, "retentionDays": 14,
 "consent": {"acceptedAt": "2026-01-01T00:00:00Z", "version": 1},
 "subscriber": {"enrolled": true, "apiBaseUrl": "https://127.0.0.1:$fleetport", "agentGuid": "agent-soak",
                "agentSecretEnc": "c29haw==", "heartbeatSeconds": 300},
 "monitoring": {"enabled": true, "healthPollSeconds": 60,
                "watchedServices": [{"name": "cron", "severity": "high"}, {"name": "ssh", "severity": "medium"}],
                "watchedTasks": [{"name": "logrotate", "severity": "low", "maxRunAgeMinutes": 1500}]}}
EOF

life=0
start_agent() {
  life=$((life + 1))
  env -u HTTPS_PROXY -u https_proxy BW_DATA_DIR="$work/data" HOME="$work/home" SSL_CERT_FILE="$work/fleet/fleet-test-ca.pem" \
    BW_TEST_CLOCK_OFFSET_FILE="$work/clock-offset" "$work/bin/brackenwatch-agent-test" run >> "$work/agent.out" 2>&1 &
  pid=$!
  mark start "life=$life pid=$pid"
  for _ in $(seq 100); do
    curl -sk "https://127.0.0.1:$port/v1/health" >/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  mark not-answering "life=$life"
}
start_agent

echo "seconds,pid,life,cpu_ticks,rss_kib,fds,threads,outbox,fleet_down,disk_full,clock_offset" > "$work/samples.csv"
echo "faults soak: agent port $port, fleet port $fleetport, work folder $work, $minutes x $unit s"
deadline=$((start + minutes * unit))
fleet_down=0
disk_full=0
next_kill=45
next_burst=5
burst=0
clock_back=0
clock_ahead=0
while [ "$(date +%s)" -lt "$deadline" ]; do
  t=$(now)
  m=$((t / unit))
  # The fleet: down for minutes 20-30 of every hour.
  if [ $((m % 60)) -ge 20 ] && [ $((m % 60)) -lt 30 ]; then
    [ $fleet_down = 0 ] && { kill -USR1 "$fleetpid"; fleet_down=1; mark fleet-down; }
  elif [ $fleet_down = 1 ]; then
    kill -USR2 "$fleetpid"; fleet_down=0; mark fleet-up
  fi
  # The data folder full for minutes 50-57.
  if [ "$m" -ge 50 ] && [ "$m" -lt 57 ] && [ $disk_full = 0 ]; then
    dd if=/dev/zero of="$work/data/filler" bs=1M 2>/dev/null
    disk_full=1
    mark disk-full "$(df --output=avail -B1 "$work/data" | tail -1 | tr -d ' ') bytes left"
  elif [ "$m" -ge 57 ] && [ $disk_full = 1 ]; then
    rm -f "$work/data/filler"; disk_full=2; mark disk-freed
  fi
  # The agent's clock: 30 minutes back, later 30 minutes ahead of the host's.
  if [ "$m" -ge 65 ] && [ $clock_back = 0 ]; then
    echo -1800 > "$work/clock-offset"; clock_back=1; mark clock "offset -1800 s (stepped back 30 min)"
  fi
  if [ "$m" -ge 100 ] && [ $clock_ahead = 0 ]; then
    echo 1800 > "$work/clock-offset"; clock_ahead=1; mark clock "offset +1800 s (stepped forward 60 min)"
  fi
  if [ "$m" -ge "$next_burst" ]; then
    burst=$((burst + 1)); next_burst=$((next_burst + 11))
    mkdir -p "$work/home/Documents/burst-$burst"
    for i in $(seq 60); do echo "$burst $i" > "$work/home/Documents/burst-$burst/f$i"; done
    mark burst "60 files in burst-$burst"
  fi
  if [ "$m" -ge "$next_kill" ]; then
    next_kill=$((next_kill + 45))
    kill -KILL "$pid"; wait "$pid" 2>/dev/null; mark kill "life=$life"
    sleep 1
    start_agent
  elif ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; rc=$?
    mark exited "life=$life status=$rc"
    sleep 1
    start_agent
  fi
  stat=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}')
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null)
  threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status" 2>/dev/null)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  depth=""
  if ids=$(sqlite3 -cmd ".timeout 2000" "$work/data/data/forward.db" "SELECT event_id FROM outbox" 2>/dev/null); then
    [ -n "$ids" ] && echo "$ids" >> "$work/outbox-seen.log"
    depth=$(printf '%s' "$ids" | grep -c . || true)
  fi
  echo "$t,$pid,$life,$stat,$rss,$fds,$threads,$depth,$fleet_down,$((disk_full == 1)),$(cat "$work/clock-offset")" >> "$work/samples.csv"
  sleep "$every"
done
[ $fleet_down = 1 ] && { kill -USR2 "$fleetpid"; mark fleet-up; }
# A last drain with the fleet up before the end.
sleep $((unit >= 20 ? 30 : 6))
mark stop "life=$life"
finish
trap - EXIT
report "$work" "$out"
