#!/usr/bin/env bash
# Time of the whole-release check on the demo program, in the utility and in `htpack info`.
# Usage: bench/release/run.sh [BUILD-DIR]
set -euo pipefail
build=${1:-build}
lines=$("$build/bin/bench_release" "$build/bin/htflash" 41)
echo "$lines"
ms=$(sed -nE 's/^release check: ([0-9.]+) ms.*/\1/p' <<<"$lines")
ratio=$(sed -nE 's/^reference: .*ratio ([0-9.]+).*/\1/p' <<<"$lines")
info_ratio=$(sed -nE 's/^htpack info: .*ratio ([0-9.]+).*/\1/p' <<<"$lines")
status=0
check() {  # check NAME OK-EXPRESSION
  if awk "BEGIN { exit !($2) }"; then echo "  $1: met"; else echo "  $1: NOT MET"; status=1; fi
}
check "the check takes well under 100 ms (at most 50 ms)" "$ms <= 50"
check "at most 3 times reading and expanding the images unchecked" "$ratio <= 3"
check "htpack info: at most 3 times the same" "$info_ratio <= 3"
exit $status
