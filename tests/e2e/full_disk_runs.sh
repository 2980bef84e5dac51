#!/usr/bin/env bash
# A run of `car --record` whose data folder's disk fills must always end, in
# order. This runs the end-to-end case of it
# (ReplayEndToEnd.ADiskThatFillsStopsTheRecordingAndTheRunEndsInOrder: the
# data folder on a small tmpfs) many times, several side by side, over a long
# drive, and reports every run that failed. A car still running after
# CAR_HANG_SECONDS (default 420, before the test's own deadline of 10 minutes
# ends it) gets the stacks of all its threads written with gdb to
# <out>/hang-<pid>.txt.
#
#   bash tests/e2e/full_disk_runs.sh [runs (20)] [side by side (4)] [ticks (320)]
#
# Run by hand, not by the test command; as root (the tmpfs is mounted in a
# private mount namespace), with the asan build of test_e2e and car
# (CAR_RUN_PRESET names another preset). Starts a throw-away PostgreSQL
# cluster unless CAR_TEST_DATABASE is set. Everything goes to
# build/<preset>/full-disk-runs/ (run-<n>.log, hang-<pid>.txt).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
runs=${1:-20}
parallel=${2:-4}
ticks=${3:-320}
preset=${CAR_RUN_PRESET:-asan}
hang_seconds=${CAR_HANG_SECONDS:-420}
build="$top/build/$preset"
program="$build/tests/e2e/test_e2e"
[ -x "$program" ] || { echo "no $program: build the test_e2e and car targets of the $preset preset" >&2; exit 1; }
out="$build/full-disk-runs"
rm -rf "$out"
mkdir -p "$out/tmp"

if [ -z "${CAR_TEST_DATABASE:-}" ]; then
  CAR_TEST_DATABASE=$(bash "$top/tests/support/pg_cluster.sh" start "$out/pg")
  trap 'bash "$top/tests/support/pg_cluster.sh" stop "$out/pg" >/dev/null 2>&1 || true' EXIT
fi
export CAR_TEST_DATABASE
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The test's scratch folders (and so the cars' configuration paths) under
# $out/tmp: the watch below finds this script's cars by it.
export TMPDIR="$out/tmp"
export CAR_E2E_FULL_DISK_TICKS="$ticks"

# Every 10 s: the stacks of each car of these runs that has run too long, once.
watch() {
  while true; do
    for pid in $(pgrep -f -- "--config $out/tmp/" || true); do
      [ -e "$out/hang-$pid.txt" ] && continue
      [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = car ] || continue
      age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ')
      if [ -n "$age" ] && [ "$age" -ge "$hang_seconds" ]; then
        gdb -p "$pid" -batch -ex "thread apply all bt" >"$out/hang-$pid.txt" 2>&1 || true
        echo "car $pid still running after ${age}s: stacks in $out/hang-$pid.txt"
      fi
    done
    sleep 10
  done
}
watch &
watcher=$!

one_run() {
  if "$program" --gtest_filter=ReplayEndToEnd.ADiskThatFillsStopsTheRecordingAndTheRunEndsInOrder \
      >"$out/run-$1.log" 2>&1; then
    echo "run $1: passed"
  else
    echo "run $1: FAILED (see $out/run-$1.log)"
  fi
}

pids=()
for i in $(seq 1 "$runs"); do
  one_run "$i" &
  pids+=("$!")
  while [ "$(jobs -rp | wc -l)" -gt "$parallel" ]; do sleep 1; done
done
# Each run in turn (a run that ended before is reaped already: wait says so).
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
kill "$watcher" 2>/dev/null || true
# (grep -L fails when it lists no file, that is when every run passed.)
failed=$({ grep -L "\[  PASSED  \] 1 test" "$out"/run-*.log || true; } | wc -l)
echo "$runs runs, $failed failed"
[ "$failed" -eq 0 ]
