#!/bin/sh
# The step timer's beat: every interval of the window's 200 ms step timer, and the gaps of the
# modem's transcript that hold its ticks, against the fixed pauses measured in the same run
# (see bench_steps.cpp). Fails when a tick came early.
#
# BUILD_DIR selects the build tree (default: build). Arguments go to bench_steps (--rounds N).
# About 20 s a round.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_steps htflash-bare htmodemsim -j2 >/dev/null

# The utility's log goes to standard error; kept aside and shown on failure.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
QT_QPA_PLATFORM=offscreen HTFLASH_BIN_DIR="$build/bin" "$build/bin/bench_steps" "$@" \
  2>"$log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- the last lines on standard error:"
  tail -n 40 "$log"
fi
exit "$status"
