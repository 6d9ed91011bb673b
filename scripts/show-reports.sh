#!/usr/bin/env bash
# Prints the first few findings of a test log whole, so that a run whose
# output is cut to its end still shows them: each from its first line to its
# summary line (at most 80 lines), after the test and the case that printed
# it (the nearest CTest result line and GoogleTest case before it).
# Usage: scripts/show-reports.sh LOG EXTENDED-REGEX [MAX-REPORTS]
set -euo pipefail
log=$1 marks=$2 max=${3:-3}
awk -v marks="$marks" -v max="$max" '
  / Test +#[0-9]+: / { test = $0 }
  /^\[ RUN +\] / { kase = $0 }
  inside {
    print
    if ($0 ~ /^SUMMARY: / || ++lines >= 80) { inside = 0; print "" }
    next
  }
  $0 ~ marks && shown < max {
    ++shown
    printf "--- finding %d (log line %d) in: %s\n", shown, NR, test
    if (kase != "") print "--- case: " kase
    print
    inside = 1; lines = 0
  }
' "$log"
