#!/usr/bin/env bash
# The main job: set-up, release build of both programs, and a run of `car`
# on the example configuration (config/) with a local road-network database.
#
# It starts a throw-away PostgreSQL cluster with PostGIS and the fixture road
# network (tests/support/pg_cluster.sh), copies both example files into the
# run folder build/run with that cluster's connection string, and runs `car`
# there (its outputs and logs land in build/run/data). Extra arguments go to
# `car`. The cluster is stopped again when `car` ends.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target car calibration

services=$(mktemp -d /tmp/car-run-services.XXXXXX)
chmod 711 "$services"
cleanup() { bash "$top/tests/support/pg_cluster.sh" stop "$services/pg" || true; rm -rf "$services"; }
trap cleanup EXIT
database=$(bash tests/support/pg_cluster.sh start "$services/pg")

run_dir="$top/build/run"
mkdir -p "$run_dir"
sed "s|^\(  connection_string:\).*|\1 \"$database\"|" config/config.yaml >"$run_dir/config.yaml"
cp config/system-config.yaml "$run_dir/system-config.yaml"

cd "$run_dir"
"$top/build/release/car/car" --config config.yaml --system-config system-config.yaml "$@"
