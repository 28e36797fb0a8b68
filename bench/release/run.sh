#!/usr/bin/env bash
# Time of the whole-release check on the demo program, in the utility and in `htpack info`.
# The figure for `htpack info` is shown, not bounded: a run of it also pays once for what the
# check's repetitions in one process share (the cryptography library's start, reading the
# whole file into fresh memory).
# Usage: bench/release/run.sh [BUILD-DIR]
set -euo pipefail
build=${1:-build}
lines=$("$build/bin/bench_release" "$build/bin/htflash" 41)
echo "$lines"
ms=$(sed -nE 's/^release check: ([0-9.]+) ms.*/\1/p' <<<"$lines")
ratio=$(sed -nE 's/^reference: .*ratio ([0-9.]+).*/\1/p' <<<"$lines")
status=0
check() {  # check NAME OK-EXPRESSION
  if awk "BEGIN { exit !($2) }"; then echo "  $1: met"; else echo "  $1: NOT MET"; status=1; fi
}
check "the check takes well under 100 ms (at most 50 ms)" "$ms <= 50"
check "at most 1.5 times reading and expanding the images unchecked" "$ratio <= 1.5"
exit $status
