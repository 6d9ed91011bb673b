#!/usr/bin/env bash
# Configures (once) and builds the tree into BUILD_DIR (default ./build).
# Arguments are CMake options (-DNAME=VALUE) set on the build folder first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
elif [ $# -gt 0 ]; then
  # Set again only what differs: a configure run of its own costs seconds.
  for opt in "$@"; do
    name=${opt#-D}; name=${name%%=*}; name=${name%%:*}; value=${opt#*=}
    if ! grep -qx "$name:[A-Z]*=$value" "$build/CMakeCache.txt"; then
      cmake "$build" "$@" >/dev/null
      break
    fi
  done
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}"
