#!/usr/bin/env bash
# Builds the project twice with the sanitizers and runs the tests under them:
#   build-asan  AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#               (undefined behaviour ends the program): the whole suite;
#   build-tsan  ThreadSanitizer: the whole suite too (every folder's code
#               runs threads or is called from them).
# Any report fails the test that caused it and the script, even when a
# retry of that test passes.
# Usage: scripts/sanitize.sh [asan|tsan]...   (default: both)
# BUILD_ASAN / BUILD_TSAN choose other build folders; JOBS the compilers at a
# time, TEST_JOBS the tests at a time (default: one a core; a sanitized test
# keeps its core busy several times longer than in the normal build, and at
# two a core the agent tests under ThreadSanitizer ran out of their waits).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$jobs}
asan_dir=${BUILD_ASAN:-$top/build-asan}
tsan_dir=${BUILD_TSAN:-$top/build-tsan}
# The fuzz targets are built with AddressSanitizer and UBSan of their own and
# run in the plain suite (./test.sh); a sanitized build does not build them
# again.
skip_tests='\.fuzz_'

"$top/scripts/ensure-deps.sh"

# Line tables only (-g1): reports keep file and line, and the two folders
# take a third of the disk that full debug information would.
build() {  # folder, cmake option
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S "$top" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-D$2=ON"
  fi
  cmake --build "$1" -j "$jobs"
}

# Under the sanitizers the code runs 2 to 15 times slower, and a test that
# waits for a peer or a thread can run out of time on a loaded machine: a
# failed test is run once more. A retry only excuses a failure without a
# report: the output of every failed run is kept in the folder's
# sanitize.log, and any sanitizer report in it fails the run even when the
# retry passed.
report_marks='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|ThreadSanitizer: reported|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'
run() {  # folder, extra ctest arguments
  local dir=$1; shift
  local log=$dir/sanitize.log rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 -E "$skip_tests" --repeat until-pass:2 "$@" \
    2>&1 | tee "$log" || rc=1
  if grep -Eq "$report_marks" "$log"; then
    echo "sanitize.sh: sanitizer reports in $log (a retry that passed does not excuse them):" >&2
    grep -En "$report_marks" "$log" | head -20 >&2
    "$top/scripts/show-reports.sh" "$log" "$report_marks" >&2
    rc=1
  fi
  return $rc
}

supp=$top/scripts/sanitizers
common="halt_on_error=1:print_stacktrace=1"
export UBSAN_OPTIONS="$common:suppressions=$supp/ubsan.supp"
export ASAN_OPTIONS="detect_leaks=1:$common:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

which=("$@")
[ ${#which[@]} -eq 0 ] && which=(asan tsan)
start=$SECONDS
status=0
for w in "${which[@]}"; do
  case $w in
    asan) build "$asan_dir" QV_SANITIZE
          run "$asan_dir" || status=1 ;;
    tsan) build "$tsan_dir" QV_SANITIZE_THREAD
          run "$tsan_dir" || status=1 ;;
    *) echo "usage: $0 [asan|tsan]..." >&2; exit 2 ;;
  esac
done
echo "sanitize.sh: ${which[*]} in $((SECONDS - start)) s, $([ $status -eq 0 ] && echo clean || echo FAILED)"
exit $status
