#!/usr/bin/env bash
# The test command: set-up, build with the undefined-behaviour sanitizer,
# test services, every test. (The asan preset adds AddressSanitizer and leak
# checks; on two cores its build and run take longer than CI may, so it is
# run by hand: the same steps with "asan" in place of "check".)
# Exits non-zero on any failure. Run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh

jobs=$(nproc)
cmake --preset check >/dev/null
cmake --build --preset check -j "$jobs"

# Test services: a throw-away PostgreSQL with PostGIS and the fixture road network.
services=$(mktemp -d /tmp/car-test-services.XXXXXX)
chmod 711 "$services"
cleanup() { bash tests/support/pg_cluster.sh stop "$services/pg" || true; rm -rf "$services"; }
trap cleanup EXIT
CAR_TEST_DATABASE=$(bash tests/support/pg_cluster.sh start "$services/pg")
export CAR_TEST_DATABASE

# A sanitizer report ends the program that made it, and so fails its test.
# (With the asan preset, leaks are reported the same way.)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

ctest --preset check -j "$jobs" "$@"
