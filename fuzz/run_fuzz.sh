#!/usr/bin/env bash
# Builds a fuzz target with clang (once, into BUILD, default build/fuzz) and
# runs it for FUZZ_SECONDS (default 20) on a copy of its seed corpus. The
# target is FUZZ_TARGET (default fuzz_agent_link), its corpus
# corpus/<target without "fuzz_">. Exit 77 (skipped) when clang is missing;
# any crash or sanitizer report fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/fuzz}
cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "clang is not installed: fuzz target skipped"
  exit 77
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
fi
target=${FUZZ_TARGET:-fuzz_agent_link}
cmake --build "$build" --target "$target" -j 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$here/corpus/${target#fuzz_}"/* "$work/corpus/"
status=0
"$build/$target" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=40000 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work/corpus" || status=$?
[ "$status" -ne 0 ] && echo "failing inputs are kept in $build/"
exit "$status"
