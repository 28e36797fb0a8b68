#!/bin/sh
# Endurance: 30 detections and flashes in a row, "&Start Over" between them, by the real main
# window in one process against htmodemsim, with small images. After every round it prints
# the resident memory (VmRSS), the number of open file descriptors and the round's ending.
# Passes when every round ends as the first one did, with "Complete.", and from the warm-up
# round on the memory stays within a bounded drift and the descriptor count does not change.
#
# BUILD_DIR selects the build tree (default: build). Arguments go to bench_endurance
# (--rounds N, --warm-up N, --drift-kib N). About 25 s a round.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_endurance htflash-bare htmodemsim -j2 >/dev/null

# The utility's log goes to standard error, line by line; kept aside and shown on failure.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
QT_QPA_PLATFORM=offscreen HTFLASH_BIN_DIR="$build/bin" "$build/bin/bench_endurance" "$@" \
  2>"$log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- the last lines on standard error:"
  tail -n 40 "$log"
fi
exit "$status"
