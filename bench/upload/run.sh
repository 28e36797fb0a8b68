#!/bin/sh
# Uploads the demo main image to htmodemsim at the line rate of 115200 bit/s 8N1 (11520 bytes
# per second) and at ten times that, each with the line captured as a run captures it and
# without (--no-capture), and prints wall time against line time and processor time against
# wall time. BUILD_DIR selects the build tree (default: build).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_upload htmodemsim -j2 >/dev/null

# The demo main image when the demo payload can be made, otherwise a made-up one of its size.
hex=""
if cmake --build "$build" --target ht_demo_payload -j2 >/dev/null 2>&1; then
  candidate=$(find "$build/tools" -name STM0407.HEX | head -n 1)
  [ -n "$candidate" ] && hex=$candidate
fi

status=0
for run in 11520:1.01 115200:1.05; do
  rate=${run%:*}
  limit=${run#*:}
  if [ -n "$hex" ]; then
    set -- --hex "$hex"
  else
    set --
  fi
  for capture in "" --no-capture; do
    # shellcheck disable=SC2086 # the switch, or nothing
    "$build/bin/bench_upload" --sim "$build/bin/htmodemsim" --rate "$rate" --limit "$limit" \
      "$@" $capture || status=1
  done
done
exit $status
