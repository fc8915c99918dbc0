#!/usr/bin/env bash
# Runs every fuzz target of a clang tree for a set time over its corpus, one
# after the other: the checked-in seeds of tests/fuzz/corpus/<target>/ are
# read, new inputs go to <tree>/fuzz-corpus/<target>/ (not checked in), and
# a crash, sanitizer report, time-out or memory blow-up stops the run with
# the reproducer in <tree>/fuzz-findings/. One summary line per target.
#   scripts/fuzz.sh [tree] [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build-clang}
seconds=${2:-20}
shift 2 || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$tree"/tests/fuzz/bw_fuzz_*; do
    [ -x "$t" ] && targets+=("$(basename "$t")")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $tree/tests/fuzz"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$tree/fuzz-findings"
status=0
for target in "${targets[@]}"; do
  name=${target#bw_fuzz_}
  work="$tree/fuzz-corpus/$name"
  seeds="tests/fuzz/corpus/$name"
  mkdir -p "$work" "$seeds"
  log="$tree/fuzz-findings/$name.log"
  started=$(date +%s)
  if nice -n 10 "$tree/tests/fuzz/$target" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$tree/fuzz-findings/$name-" > "$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  elapsed=$(($(date +%s) - started))
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  echo "$name: $result, ${elapsed} s, ${runs:-?} runs, ${rate:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==' "$log" | head -20
  fi
done
exit $status
