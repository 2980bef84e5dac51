#!/usr/bin/env bash
# The main job: set-up, release build, and a replay run of `car` doing its
# whole job on a generated drive, beside a local road-network database and
# the backend and roof control unit test peers on loopback.
#
#   bash scripts/run.sh [--replay <recording folder>] [other options of car]
#
# It starts a throw-away PostgreSQL cluster with PostGIS and the fixture road
# network (tests/support/pg_cluster.sh), the backend test peer (drivers, the
# scheduled drive 42 whose route follows the recording's streets, records
# answered 200) and the roof control unit test peer (a healthy unit), both
# the program tests/peers/car_test_peer on loopback ports with the test
# authority's certificates. It copies the example configuration into the run
# folder build/run with the cluster's connection string and the peers'
# ports, and, unless a recording is given, generates one there
# (build/run/fixture-recording: 320 ticks at 10 ticks a second, 6 m/s along
# "Vodickova", parked and passing vehicles with plates, with
# tools/make_recording --vehicles). The models are answered by the scripted
# inference backend (NUVEX_SCRIPT names the recording's
# "scripted_inference.json"; a given recording without one runs with
# --mock-tpu). Then it runs
# `car --replay <folder> --record --autostart-driver-id 7` in build/run to
# the end of the recording, stops the peers and prints a summary read from
# the car's logs, the peers' request logs and the files the car wrote.
# Everything the run wrote stays in build/run (data/, the peers' logs
# backend-requests.jsonl and control-unit-requests.jsonl, prediction.csv).
# CAR_RUN_PRESET=asan runs the sanitizer build instead of the release build.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
caller=$(pwd)
driver_id=7

# A given recording folder is taken relative to the caller's folder.
args=()
replay=""
while [ $# -gt 0 ]; do
  case "$1" in
    --replay) replay=$(cd "$caller" && realpath -e -- "$2"); shift 2 ;;
    --replay=*) replay=$(cd "$caller" && realpath -e -- "${1#--replay=}"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done
cd "$top"

preset=${CAR_RUN_PRESET:-release}
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target car calibration make_recording car_test_peer
build="$top/build/$preset"
# The sanitizer build: no leak check, the libraries' own casts known.
if [ "$preset" = asan ]; then
  export ASAN_OPTIONS="detect_leaks=0"
  export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$top/tests/support/ubsan.supp"
fi

run_dir="$top/build/run"
mkdir -p "$run_dir"
services=$(mktemp -d /tmp/car-run-services.XXXXXX)
chmod 711 "$services"
peer_pids=()
stop_peers() {
  for pid in ${peer_pids[@]+"${peer_pids[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  peer_pids=()
}
cleanup() {
  stop_peers
  bash "$top/tests/support/pg_cluster.sh" stop "$services/pg" || true
  rm -rf "$services"
}
trap cleanup EXIT
database=$(bash tests/support/pg_cluster.sh start "$services/pg")

# The backend's answers: driver 7 signed in and in a work period, no
# maintenance, drive 42 scheduled from an hour ago for eight hours over the
# recording's first streets (ss_a1 n1 -> n2, ss_a2 n2 -> n3); its parking
# records are answered with the verdict "disrespects_restriction" (the car
# keeps the package; an answer without a verdict would make the car send the
# record again and again).
cat >"$services/backend-answers.json" <<EOF
{
  "answers": {
    "GET /api/patrol/drivers": {"body": {"drivers": {"$driver_id": {"id": $driver_id, "name": "Jana", "active": true}},
                                         "shifts": [{"id": 1, "from": "06:00"}]}},
    "POST /api/patrol/driver-sign-in/$driver_id": {"body": {"driver": {"id": $driver_id, "name": "Jana", "active": true}}},
    "GET /api/patrol/active-work-period": {"body": {"driver": {"id": $driver_id, "name": "Jana", "active": true},
                                                    "scheduled_shift": {"id": 1}}},
    "GET /api/patrol/maintenance-mode": {"body": false},
    "GET /api/patrol/scheduled-drive": {"body": {"id": 42, "route_id": "r-fixture", "route_version": "v1",
                                                 "billing_type": "billable", "start_index": 0, "end_index": 2,
                                                 "drive_type": ["evidence"], "start_after": "@NOW-3600@",
                                                 "finish_before": "@NOW+28800@"}},
    "GET /api/maps/routes/r-fixture/v1": {"body": {"id": "r-fixture", "version": "v1", "planning_area_id": "pa-1",
      "allowed_drive_types": ["evidence", "documentation"],
      "district_boundaries_wkt": "MULTIPOLYGON(((14.41 50.07,14.41 50.09,14.43 50.09,14.43 50.07,14.41 50.07)))",
      "route_plan": [{"street_segment_id": "ss_a1", "entrance_node_id": "n1", "exit_node_id": "n2"},
                     {"street_segment_id": "ss_a2", "entrance_node_id": "n2", "exit_node_id": "n3"}]}},
    "POST /api/patrol/drives/42/parking-record": {"body": {"status": "disrespects_restriction"}}
  },
  "default": {"status": 200, "body": {}}
}
EOF
echo '{"answers": {}}' >"$services/control-unit-answers.json"

peer="$build/tests/peers/car_test_peer"
start_peer() {  # kind, answer file, log file
  rm -f "$services/$1.ready" "$3"
  "$peer" --kind "$1" --answers "$2" --ready "$services/$1.ready" --log "$3" &
  peer_pids+=("$!")
}
start_peer backend "$services/backend-answers.json" "$run_dir/backend-requests.jsonl"
start_peer control_unit "$services/control-unit-answers.json" "$run_dir/control-unit-requests.jsonl"
for kind in backend control_unit; do
  for _ in $(seq 600); do [ -s "$services/$kind.ready" ] && break; sleep 0.1; done
  [ -s "$services/$kind.ready" ] || { echo "run.sh: the $kind peer did not start" >&2; exit 1; }
done
ready_value() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$services/$1.ready" "$2"; }
backend_port=$(ready_value backend port)
unit_port=$(ready_value control_unit port)
# The car trusts both peers' test authorities.
cat "$(ready_value backend ca_file)" "$(ready_value control_unit ca_file)" >"$services/ca-bundle.pem"

# The example configuration with the cluster, the peers (by the name their
# certificates carry) and the tracker merger's file of let-through vehicles.
awk -v db="$database" -v bport="$backend_port" -v uport="$unit_port" -v pred="$run_dir/prediction.csv" '
  /^[a-z_]+:/ { section = $1 }
  section == "database:" && /^  connection_string:/ { print "  connection_string: \"" db "\""; next }
  (section == "communication:" || section == "control_unit:") && /^  host:/ { print "  host: \"localhost\""; next }
  section == "communication:" && /^  port:/ { print "  port: " bport; next }
  section == "control_unit:" && /^  port:/ { print "  port: " uport; next }
  section == "tracker_merger:" && /^  create_benchmark_file:/ { print "  create_benchmark_file: true"; next }
  section == "tracker_merger:" && /^  benchmark_filepath:/ { print "  benchmark_filepath: \"" pred "\""; next }
  { print }' config/config.yaml >"$run_dir/config.yaml"
cp config/system-config.yaml config/calibration-F?.json config/offsets-F?.yaml "$run_dir/"
# The resources folder of the example configuration (the sunrise and sunset
# table, the car icon, the image-quality model file).
rm -rf "$run_dir/resources" && cp -r config/resources "$run_dir/resources"

cd "$run_dir"
rm -rf data prediction.csv
if [ -z "$replay" ]; then
  rm -rf fixture-recording
  "$build/tools/make_recording" --output fixture-recording --ticks 320 --speed 6 --vehicles \
    --config config.yaml --system-config system-config.yaml
  replay="$run_dir/fixture-recording"
fi
inference=(--mock-tpu)
script="$replay/scripted_inference.json"
if [ -f "$script" ]; then
  inference=()
  # The model files the script answers for (their content is the backend's business).
  python3 -c 'import json, sys; print("\n".join(sorted(json.load(open(sys.argv[1]))["models"])))' "$script" |
    while read -r model; do
    [ -f "resources/$model" ] || { mkdir -p "$(dirname "resources/$model")"; echo "scripted model" >"resources/$model"; }
  done
fi
status=0
SSL_CERT_FILE="$services/ca-bundle.pem" NUVEX_SCRIPT=$([ -f "$script" ] && echo "$script") \
  "$build/car/car" --config config.yaml --system-config system-config.yaml \
  --replay "$replay" --record --autostart-driver-id "$driver_id" ${inference[@]+"${inference[@]}"} \
  ${args[@]+"${args[@]}"} || status=$?
stop_peers

# The summary, from what the run left behind.
count() { grep -c -- "$1" "$2" 2>/dev/null || true; }
log="$run_dir/data/log/example-car/debug.jsonl"
echo
echo "==== Summary of the run (build/run) ===="
echo "car ended with status $status"
echo "Records at the backend (requests by kind, from backend-requests.jsonl):"
sed -n 's/.*"line":"\(POST [^"]*\)".*/\1/p' backend-requests.jsonl |
  sed 's|/drives/[0-9]*/|/drives/<id>/|; s|/driver-sign-in/[0-9]*|/driver-sign-in/<id>|' | sort | uniq -c |
  sed 's/^/  /'
echo "Route exchanges: $(count '"line":"GET /api/' backend-requests.jsonl) polls of the backend," \
  "drive started: $(count 'report-started' backend-requests.jsonl)"
echo "Drive progress (from the car's log):"
grep -o '"message":"\(Fetched drive_id[^"]*\|Drive started[^"]*\|Entered street segment[^"]*\|Finished[^"]*\)"' "$log" 2>/dev/null |
  sed 's/"message":"\(.*\)"/  \1/' | sed 's/\\u0060/`/g' | uniq | head -20 || true
echo "Vehicles let through by the tracker merger (prediction.csv):"
if [ -f prediction.csv ]; then
  tail -n +2 prediction.csv | awk -F, '{ if ($1 != "") print "  " $1 " on the right, speed " $4 " m/s"; else print "  " $5 " on the left, speed " $8 " m/s" }'
fi
echo "Tracks dropped as moving: $(count 'Detected moving vehicle' "$log")"
echo "Packages written: vehicle $(find data/evidence/vehicle -name '*.7z' 2>/dev/null | wc -l)," \
  "signpost $(find data/evidence/signpost -name '*.7z' 2>/dev/null | wc -l)," \
  "unexpected events $(find data/unexpected-events -name '*.7z' 2>/dev/null | wc -l)"
echo "Roof control unit requests (control-unit-requests.jsonl):"
sed -n 's/.*"line":"\([^"]*\)".*/\1/p' control-unit-requests.jsonl | sort | uniq -c | sed 's/^/  /'
echo "Recording of the run: $(ls -d data/recordings/*/* 2>/dev/null | tail -1)"
exit "$status"
