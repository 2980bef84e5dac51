#!/usr/bin/env bash
# The main job: set-up, release build of both programs, and a run of `car`.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target car calibration

./build/release/car/car "$@"
