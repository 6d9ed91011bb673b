#!/usr/bin/env bash
# Builds the fuzz targets with clang (once, into BUILD, default build/fuzz) and
# runs each for FUZZ_SECONDS (default 20) on a copy of its seed corpus
# (fuzz/corpus/NAME for the target fuzz_NAME); run_fuzz.sh BUILD NAME... runs
# only those. Exit 77 (skipped) when clang is missing; any crash or sanitizer
# report fails.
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
# The targets named after BUILD, or every target with a seed corpus.
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for c in "$here"/corpus/*/; do targets+=("$(basename "$c")"); done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  cmake --build "$build" --target "fuzz_$t" -j 4
  mkdir "$work/$t"
  cp "$here/corpus/$t"/* "$work/$t/"
  "$build/fuzz_$t" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=40000 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/" "$work/$t" || status=$?
  [ "$status" -ne 0 ] && echo "fuzz_$t failed: failing inputs are kept in $build/" && break
done
exit "$status"
