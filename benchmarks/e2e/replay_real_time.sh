#!/bin/bash
# The replay's real-time ratio with every chain running: a generated
# recording with parked and passing vehicles (tools/make_recording
# --vehicles, 10 ticks a second), replayed as fast as the tickets allow by
# `car --replay <recording> --record --autostart-driver-id 7` against the
# backend and roof-unit test peers and a throw-away database, as
# scripts/run.sh does, with mock inference (--mock-tpu) or the scripted
# inference backend (NUVEX_SCRIPT). Prints the run's wall time, its CPU time
# per tick, the ratio of the recording's length to the wall time, and the
# peak resident memory of the car process.
#
#   bash benchmarks/e2e/replay_real_time.sh [--ticks 600] [--inference mock|scripted]
#        [--cores 2-7] [--config config/config.yaml]
#
# Needs the release build of car, make_recording and car_test_peer
# (cmake --build --preset release --target car make_recording car_test_peer).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
ticks=600; inference=scripted; cores=""; base_config="$top/config/config.yaml"
while [ $# -gt 0 ]; do
  case "$1" in
    --ticks) ticks=$2; shift 2 ;;
    --inference) inference=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --config) base_config=$(realpath "$2"); shift 2 ;;
    *) echo "replay_real_time.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
build="$top/build/release"
work=$(mktemp -d /tmp/car-replay-bench.XXXXXX); chmod 711 "$work"
peer_pids=()
cleanup() {
  for pid in ${peer_pids[@]+"${peer_pids[@]}"}; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  bash "$top/tests/support/pg_cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
pin=(); [ -n "$cores" ] && pin=(taskset -c "$cores")
cd "$top"
database=$(bash tests/support/pg_cluster.sh start "$work/pg")
# The backend's answers of the main job (driver 7, drive 42 over the first streets).
sed -n '/^cat >"\$services\/backend-answers.json" <<EOF/,/^EOF/p' scripts/run.sh | sed '1d;$d' |
  sed 's/\$driver_id/7/g' >"$work/backend-answers.json"
echo '{"answers": {}}' >"$work/control-unit-answers.json"
for kind in backend control_unit; do
  answers=$([ $kind = backend ] && echo backend-answers || echo control-unit-answers)
  "$build/tests/peers/car_test_peer" --kind $kind --answers "$work/$answers.json" --ready "$work/$kind.ready" \
    --log "$work/$kind-requests.jsonl" &
  peer_pids+=("$!")
done
for kind in backend control_unit; do
  for _ in $(seq 600); do [ -s "$work/$kind.ready" ] && break; sleep 0.1; done
  [ -s "$work/$kind.ready" ] || { echo "replay_real_time.sh: the $kind peer did not start" >&2; exit 1; }
done
ready_value() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/$1.ready" "$2"; }
cat "$(ready_value backend ca_file)" "$(ready_value control_unit ca_file)" >"$work/ca-bundle.pem"
awk -v db="$database" -v bport="$(ready_value backend port)" -v uport="$(ready_value control_unit port)" '
  /^[a-z_]+:/ { section = $1 }
  section == "database:" && /^  connection_string:/ { print "  connection_string: \"" db "\""; next }
  (section == "communication:" || section == "control_unit:") && /^  host:/ { print "  host: \"localhost\""; next }
  section == "communication:" && /^  port:/ { print "  port: " bport; next }
  section == "control_unit:" && /^  port:/ { print "  port: " uport; next }
  section == "replay:" && /^    real_time:/ { print "    real_time: false"; next }
  { print }' "$base_config" >"$work/config.yaml"
cp config/system-config.yaml config/calibration-F?.json config/offsets-F?.yaml "$work/"
cp -r config/resources "$work/resources"
cd "$work"
"${pin[@]}" "$build/tools/make_recording" --output recording --ticks "$ticks" --speed 6 --vehicles \
  --config config.yaml --system-config system-config.yaml >/dev/null
options=(--mock-tpu); script=""
if [ "$inference" = scripted ]; then
  options=(); script="$work/recording/scripted_inference.json"
  python3 -c 'import json, sys; print("\n".join(sorted(json.load(open(sys.argv[1]))["models"])))' "$script" |
    while read -r model; do
      mkdir -p "$(dirname "resources/$model")"; [ -f "resources/$model" ] || echo "scripted model" >"resources/$model"
    done
fi
status=0
SSL_CERT_FILE="$work/ca-bundle.pem" NUVEX_SCRIPT=$script /usr/bin/time -o time.txt -f "%e %U %S %M" \
  "${pin[@]}" "$build/car/car" --config config.yaml --system-config system-config.yaml --replay recording --record \
  --autostart-driver-id 7 ${options[@]+"${options[@]}"} >car.out 2>car.err || status=$?
[ "$status" = 0 ] || { echo "replay_real_time.sh: car ended with status $status" >&2; tail -n 20 car.err >&2; exit 1; }
read -r wall user sys rss < <(tail -n 1 time.txt)
python3 - "$inference" "$ticks" "$wall" "$user" "$sys" "$rss" <<'PY'
import sys
inference, ticks, wall, user, sys_, rss = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
cpu = user + sys_
print(f"replay of {ticks} ticks, {inference} inference: wall {wall:.1f} s, CPU {cpu:.1f} s "
      f"({cpu / ticks * 1000:.0f} ms per tick), real-time ratio {ticks / 10 / wall:.2f}, peak RSS {rss / 1024:.0f} MiB")
PY
