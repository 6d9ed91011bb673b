#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in parallel (JOBS at
# a time, default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/ensure-deps.sh"
"$top/scripts/build.sh" -DQV_BUILD_BENCHMARKS=ON
build=${BUILD_DIR:-$top/build}
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 "$@"
