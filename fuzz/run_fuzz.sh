#!/usr/bin/env bash
# Builds a fuzz target with clang (into BUILD, default build/fuzz; builds
# started at the same time take turns) and runs it for FUZZ_SECONDS (default
# 20) with inputs of up to FUZZ_MAX_LEN bytes (default 40000) on a copy of its
# seed corpus.
# Usage: run_fuzz.sh [BUILD [TARGET [CORPUS]]]: TARGET defaults to
# fuzz_agent_link, CORPUS to the target's name without "fuzz_". Exit 77
# (skipped) when clang is missing; any crash or sanitizer report fails with 1
# (libFuzzer's own error code would be 77, which reads as skipped).
# run_fuzz.sh BUILD --build-all builds every target (JOBS compilers at a time,
# default: every core) and runs none; without clang it does nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/fuzz}
target=${2:-fuzz_agent_link}
corpus=${3:-${target#fuzz_}}
cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "clang is not installed: fuzz targets skipped"
  [ "$target" = --build-all ] && exit 0
  exit 77
fi
mkdir -p "$build"
(
  flock 9
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  fi
  if [ "$target" = --build-all ]; then
    cmake --build "$build" -j "${JOBS:-$(nproc)}"
  else
    cmake --build "$build" --target "$target" -j "${JOBS:-$(nproc)}"
  fi
) 9>"$build/.build.lock"
[ "$target" = --build-all ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$here"/corpus/"$corpus"/* "$work/corpus/"
status=0
TMPDIR="$work" "$build/$target" -max_total_time="${FUZZ_SECONDS:-20}" -max_len="${FUZZ_MAX_LEN:-40000}" \
  -rss_limit_mb=2048 -error_exitcode=1 -print_final_stats=1 -artifact_prefix="$build/" "$work/corpus" || status=$?
[ "$status" -ne 0 ] && echo "failing inputs are kept in $build/"
exit "$status"
