#!/usr/bin/env bash
# Installs what is missing, builds (JOBS compilers at a time, default: every
# core), and runs every test in parallel (TEST_JOBS at a time, default: two a
# core: a test spends most of its time waiting for a peer, a server or the
# disk, about a quarter of a core on average). A failed test is run once
# more: on a loaded two-core machine a test that waits for a peer or a
# thread can run out of time; one that fails twice fails the suite.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/ensure-deps.sh"
"$top/scripts/build.sh" -DQV_BUILD_BENCHMARKS=ON
build=${BUILD_DIR:-$top/build}
cd "$build"
# A retry only excuses a failure without a finding: a fuzz target's crash or
# a sanitizer report in any run fails the suite even when the retry passed.
log=$build/test.log
rc=0
ctest --output-on-failure -j "${TEST_JOBS:-$((2 * ${JOBS:-$(nproc)}))}" --timeout 600 --repeat until-pass:2 "$@" \
  2>&1 | tee "$log" || rc=1
findings='failing inputs are kept in|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|ERROR: libFuzzer'
if grep -Eq "$findings" "$log"; then
  echo "test.sh: findings in $log (a retry that passed does not excuse them):" >&2
  grep -En "$findings" "$log" | head -20 >&2
  "$top/scripts/show-reports.sh" "$log" "$findings" >&2
  rc=1
fi
exit $rc
