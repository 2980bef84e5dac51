#!/bin/bash
# The car's memory over a long live run on the emulated devices: `car
# --record --autostart-driver-id 7 --mock-tpu` on three emulated area
# cameras (1920 x 1200, a fixed pattern each; the mock detector sees the same
# vehicle in nine of every ten frames on each side, as when the car waits
# beside a parked vehicle), two emulated depth cameras (640 x 480) and an emulated receiver
# standing still on "Vodickova" inside the district of drive 42, against the
# backend and roof-unit test peers and a throw-away database, as
# scripts/run.sh does. The allocator's own figures come from
# benchmarks/e2e/heap_probe.cpp, built here and preloaded into the car: every
# 10 seconds the bytes in use (mallinfo2's uordblks; the car runs one
# allocator arena) and the bytes of blocks mapped on their own (hblkhd, the
# frame-sized blocks). Every --every seconds the script also samples the
# car's anonymous resident memory (RssAnon of /proc/<pid>/status), its
# threads and descriptors. It ends the car with SIGTERM after --minutes and
# prints the samples, the growth per hour of each figure by least squares
# from --skip minutes on, the ticks per second and the backend requests.
# The limits that end the car on a slow tick are raised tenfold (see below).
#
#   bash benchmarks/e2e/live_memory.sh [--minutes 30] [--every 60] [--skip 5]
#        [--cores 6,7] [--car <car program>] [--keep <folder>] [--heaptrack <file>]
#
# --car runs another build's program (for example a copy of an earlier
# commit's release car/car) with this tree's peers; --keep leaves the run's
# folder (logs, the peers' request logs, the samples) there; --heaptrack runs
# the car under heaptrack, which writes every allocation with its stack to
# <file>.zst (heaptrack_print --print-leaks reads it; the heap figures then
# include heaptrack's own).
#
# Needs the release build of car and car_test_peer
# (cmake --build --preset release --target car car_test_peer).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
minutes=30; every=60; skip=5; cores=""; build="$top/build/release"; car="$build/car/car"; keep=""; heaptrack=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --skip) skip=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --car) car=$(realpath "$2"); shift 2 ;;
    --keep) keep=$(realpath -m "$2"); shift 2 ;;
    --heaptrack) heaptrack=$(realpath -m "$2"); shift 2 ;;
    *) echo "live_memory.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$car" ] || { echo "live_memory.sh: no car program at $car" >&2; exit 2; }
work=$(mktemp -d /tmp/car-live-memory.XXXXXX); chmod 711 "$work"
car_pid=""
. "$top/benchmarks/e2e/peers.sh"
cleanup() {
  [ -n "$car_pid" ] && kill -TERM "$car_pid" 2>/dev/null && wait "$car_pid" 2>/dev/null || true
  stop_peers
  bash "$top/tests/support/pg_cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  if [ -n "$keep" ]; then rm -rf "$keep"; mkdir -p "$(dirname "$keep")"; rm -rf "$work/pg"; mv "$work" "$keep"
  else rm -rf "$work"; fi
}
trap cleanup EXIT
pin=(); [ -n "$cores" ] && pin=(taskset -c "$cores")
cd "$top"
database=$(bash tests/support/pg_cluster.sh start "$work/pg")
write_peer_answers "$work"
run="$work/run"; mkdir -p "$run"
start_peers "$run" "$work"

# The emulated devices: the cameras' folder and the receiver's script (still,
# heading east on "Vodickova" between n1 and n2, an RTK fix).
mkdir -p "$run/pylon"
cat >"$run/pylon/emulated_cameras.json" <<'EOF'
{"devices": [
  {"user_defined_name": "Camera_FL", "kind": "area", "pattern": {"type": "bars", "width": 1920, "height": 1200}},
  {"user_defined_name": "Camera_FC", "kind": "area", "pattern": {"type": "solid", "rgb": [90, 120, 90], "width": 1920, "height": 1200}},
  {"user_defined_name": "Camera_FR", "kind": "area", "pattern": {"type": "bars", "width": 1920, "height": 1200}},
  {"user_defined_name": "Cam3d_FL", "kind": "depth", "width": 640, "height": 480, "coordinate_scale": 0.25,
   "frames": [{"range": 6000, "intensity": 900, "confidence": 65535}]},
  {"user_defined_name": "Cam3d_FR", "kind": "depth", "width": 640, "height": 480, "coordinate_scale": 0.25,
   "frames": [{"range": 6000, "intensity": 900, "confidence": 65535}]}
]}
EOF
cat >"$run/receiver.json" <<'EOF'
{"device_info": {"serial_number": 51234, "firmware_version": [2, 1, 0, 7], "manufacturer": "Bench", "additional_info": "rig"},
 "trajectory": [
  {"t": 0.0, "latitude": 50.08, "longitude": 14.4205, "height": 250, "yaw": 1.5708, "uvw": [0, 0, 0],
   "fix": "rtk_fix", "h_acc": 0.05, "sats": 14, "cno_mean": 42, "cno_mean_sigma": 3, "rtk_age": 1.0,
   "acc": [0, 0, -9.81]}]}
EOF

# The example configuration pointed at this run's peers and devices, its
# metrics endpoint and driver-display server on free loopback ports (another
# car may run beside it).
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
awk -v db="$database" -v bport="$(peer_ready_value "$run" backend port)" -v uport="$(peer_ready_value "$run" control_unit port)" \
  -v mport="$(free_port)" -v dport="$(free_port)" '
  /^[a-z_]+:/ { section = $1 }
  section == "database:" && /^  connection_string:/ { print "  connection_string: \"" db "\""; next }
  section == "prometheus:" && /^  exposer_host_port:/ { print "  exposer_host_port: \"127.0.0.1:" mport "\""; next }
  section == "navigation_api:" && /^  port:/ { print "  port: " dport; next }
  (section == "communication:" || section == "control_unit:") && /^  host:/ { print "  host: \"localhost\""; next }
  section == "communication:" && /^  port:/ { print "  port: " bport; next }
  section == "control_unit:" && /^  port:/ { print "  port: " uport; next }
  { print }' config/config.yaml >"$run/config.yaml"
# The limits that end the car on a slow tick are raised tenfold: on a shared,
# loaded machine (or under heaptrack, where every allocation is slow) a
# start-up tick may take longer than the ten seconds of the example, and the
# run would end before it has measured anything.
awk '
    /^[a-z_0-9]+:/ { section = $1 }
    section == "ticker:" && /^  (ticket|sensor)_wait_timeout_ms:/ { print "  " $1 " " $2 * 10; next }
    (section == "camera:" || section == "cam3d:" || section == "gps:") && /^  timeout_ms:/ { print "  " $1 " " $2 * 10; next }
    { print }' "$run/config.yaml" >"$run/config.yaml~" && mv "$run/config.yaml~" "$run/config.yaml"
awk -v dev="$run/receiver.json" '
  /^[a-z_]+:/ { section = $1 }
  section == "gps:" && /^  dev:/ { print "  dev: \"" dev "\""; next }
  section == "gps:" && /^  rtcm_url:/ { print "  rtcm_url: \"TCP:RTCM3:127.0.0.1:1\""; next }
  { print }' config/system-config.yaml >"$run/system-config.yaml"
cp config/calibration-F?.json config/offsets-F?.yaml "$run/"
cp -r config/resources "$run/resources"

profile=(); [ -n "$heaptrack" ] && profile=(heaptrack -o "$heaptrack")
c++ -std=c++20 -O2 -shared -fPIC "$top/benchmarks/e2e/heap_probe.cpp" -o "$work/heap_probe.so" -pthread
probe=(); [ -z "$heaptrack" ] && probe=(env LD_PRELOAD="$work/heap_probe.so" HEAP_PROBE_FILE="$run/heap")
(cd "$run" && SSL_CERT_FILE="$run/ca-bundle.pem" exec "${pin[@]}" ${profile[@]+"${profile[@]}"} ${probe[@]+"${probe[@]}"} "$car" \
  --config config.yaml --system-config system-config.yaml --record --autostart-driver-id 7 --mock-tpu \
  --pylon-root "$run/pylon" >car.out 2>car.err) &
car_pid=$!
if [ -n "$heaptrack" ]; then
  # The car is heaptrack's child; heaptrack ends after it.
  profiler_pid=$car_pid; car_pid=""
  for _ in $(seq 300); do car_pid=$(pgrep -P "$profiler_pid" -x car || true); [ -n "$car_pid" ] && break; sleep 0.1; done
  [ -n "$car_pid" ] || { echo "live_memory.sh: the car did not start under heaptrack" >&2; exit 1; }
fi

# Samples: seconds since start, RssAnon (KiB), [heap] Rss (KiB), threads, descriptors.
sample() {
  local heap
  # The heap may be listed as several "[heap]" mappings (split by the kernel).
  heap=$(awk '/^[0-9a-f]+-/ { name = $6 } /^Rss:/ && name == "[heap]" { h += $2 } END { print h + 0 }' \
    "/proc/$car_pid/smaps" 2>/dev/null || true)
  echo "$1 $(sed -n 's/^RssAnon:\s*\([0-9]*\).*/\1/p' "/proc/$car_pid/status") ${heap:-0}" \
    "$(sed -n 's/^Threads:\s*//p' "/proc/$car_pid/status") $(ls "/proc/$car_pid/fd" | wc -l)" >>"$run/samples"
}
start=$(date +%s)
end=$((start + minutes * 60))
next=$start
while :; do
  now=$(date +%s)
  kill -0 "$car_pid" 2>/dev/null || { echo "live_memory.sh: the car ended early" >&2; tail -n 20 "$run/car.err" >&2; exit 1; }
  if [ "$now" -ge "$next" ]; then sample $((now - start)); next=$((next + every)); fi
  [ "$now" -ge "$end" ] && break
  sleep 1
done
kill -TERM "$car_pid"
status=0
if [ -n "$heaptrack" ]; then
  while kill -0 "$car_pid" 2>/dev/null; do sleep 0.2; done
  wait "$profiler_pid" || status=$?
else
  wait "$car_pid" || status=$?
fi
car_pid=""
stop_peers
[ "$status" = 0 ] || { echo "live_memory.sh: the car ended with status $status" >&2; tail -n 20 "$run/car.err" >&2; exit 1; }

python3 - "$run" "$skip" "$minutes" <<'PY'
import glob, json, os, sys
run, skip, minutes = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rows = [list(map(int, line.split())) for line in open(os.path.join(run, "samples"))]

def slope(points):  # least squares, per hour
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx * 3600 if sxx else float("nan")

probe_file = os.path.join(run, "heap")
probes = [list(map(float, line.split())) for line in open(probe_file)] if os.path.exists(probe_file) else []
MiB = 1024 * 1024

def probe_at(t):  # the allocator's figures nearest to t seconds
    return min(probes, key=lambda p: abs(p[0] - t)) if probes else [t, float("nan"), float("nan"), float("nan")]

print(f"live run of {minutes:.0f} minutes on the emulated devices, {len(rows)} samples")
print("  minute  in use MiB  mapped MiB  free MiB  RssAnon MiB  heap RSS MiB  threads  descriptors")
for t, anon, heap, threads, fds in rows:
    p = probe_at(t)
    print(f"  {t / 60:6.1f}  {p[1] / MiB:10.1f}  {p[2] / MiB:10.1f}  {p[3] / MiB:8.1f}  {anon / 1024:11.1f}"
          f"  {heap / 1024:12.1f}  {threads:7d}  {fds:11d}")
late = [r for r in rows if r[0] >= skip * 60]
late_probes = [p for p in probes if p[0] >= skip * 60]
if len(late_probes) >= 2:
    print(f"allocator, from minute {skip:.0f} on (least squares over {len(late_probes)} readings, every 10 s): "
          f"in use {slope([(p[0], p[1] / MiB) for p in late_probes]):+.1f} MiB/h, "
          f"mapped blocks {slope([(p[0], p[2] / MiB) for p in late_probes]):+.1f} MiB/h, "
          f"free in the heap {slope([(p[0], p[3] / MiB) for p in late_probes]):+.1f} MiB/h")
if len(late) >= 2:
    print(f"resident, from minute {skip:.0f} on (least squares over {len(late)} samples): "
          f"RssAnon {slope([(r[0], r[1] / 1024) for r in late]):+.1f} MiB/h, "
          f"heap {slope([(r[0], r[2] / 1024) for r in late]):+.1f} MiB/h")
ticks = sum(1 for f in glob.glob(os.path.join(run, "data/recordings/*/*/ticker.jsonl")) for _ in open(f))
print(f"ticks recorded: {ticks} ({ticks / (minutes * 60):.2f} a second)")
requests = sum(1 for _ in open(os.path.join(run, "backend-requests.jsonl")))
print(f"backend requests: {requests} ({requests / minutes * 60:.0f} an hour)")
PY
