#!/usr/bin/env bash
# The main job: set-up, release build of both programs, and a replay run of
# `car` on the example configuration (config/) with a local road-network
# database.
#
#   bash scripts/run.sh [--replay <recording folder>] [other options of car]
#
# It starts a throw-away PostgreSQL cluster with PostGIS and the fixture road
# network (tests/support/pg_cluster.sh), copies both example files and the
# example calibration and offset files into the run folder build/run with
# that cluster's connection string, and, unless a recording is given,
# generates a short one there (build/run/fixture-recording, 100 ticks at 10
# ticks a second, with tools/make_recording). Then it runs
# `car --replay <folder> --record --mock-tpu` in build/run to the end of the
# recording: the replayed streams are recorded again into
# build/run/data/recordings/example-car/<start time>/ and the logs land in
# build/run/data/log/example-car/. The cluster is stopped again when `car`
# ends.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
caller=$(pwd)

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

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target car calibration make_recording

services=$(mktemp -d /tmp/car-run-services.XXXXXX)
chmod 711 "$services"
cleanup() { bash "$top/tests/support/pg_cluster.sh" stop "$services/pg" || true; rm -rf "$services"; }
trap cleanup EXIT
database=$(bash tests/support/pg_cluster.sh start "$services/pg")

run_dir="$top/build/run"
mkdir -p "$run_dir"
sed "s|^\(  connection_string:\).*|\1 \"$database\"|" config/config.yaml >"$run_dir/config.yaml"
cp config/system-config.yaml config/calibration-F?.json config/offsets-F?.yaml "$run_dir/"
# The resources folder of the example configuration (the sunrise and sunset
# table, the car icon).
rm -rf "$run_dir/resources" && cp -r config/resources "$run_dir/resources"

cd "$run_dir"
if [ -z "$replay" ]; then
  rm -rf fixture-recording
  "$top/build/release/tools/make_recording" --output fixture-recording --ticks 100 \
    --config config.yaml --system-config system-config.yaml
  replay="$run_dir/fixture-recording"
fi
"$top/build/release/car/car" --config config.yaml --system-config system-config.yaml \
  --replay "$replay" --record --mock-tpu ${args[@]+"${args[@]}"}
