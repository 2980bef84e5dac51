#!/usr/bin/env bash
# The test command: set-up, build with AddressSanitizer, leak checks and the
# undefined-behaviour sanitizer (the asan preset), test services, every test.
# (The check preset, the undefined-behaviour sanitizer alone, builds and runs
# faster for quick runs by hand: the same steps with "check" in place of
# "asan".) Exits non-zero on any failure. Run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh

jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# Test services: a throw-away PostgreSQL with PostGIS and the fixture road network.
services=$(mktemp -d /tmp/car-test-services.XXXXXX)
chmod 711 "$services"
cleanup() { bash tests/support/pg_cluster.sh stop "$services/pg" || true; rm -rf "$services"; }
trap cleanup EXIT
CAR_TEST_DATABASE=$(bash tests/support/pg_cluster.sh start "$services/pg")
export CAR_TEST_DATABASE

# A sanitizer report ends the program that made it, and so fails its test;
# so does a leak, reported when the program exits.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

ctest --preset asan -j "$jobs" "$@"
