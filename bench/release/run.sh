#!/usr/bin/env bash
# Time of the whole-release check on the demo program. Usage: bench/release/run.sh [BUILD-DIR]
set -euo pipefail
build=${1:-build}
line=$("$build/bin/bench_release" "$build/bin/htflash" 41)
echo "$line"
ms=$(sed -nE 's/^release check: ([0-9.]+) ms.*/\1/p' <<<"$line")
ratio=$(sed -nE 's/.*ratio ([0-9.]+).*/\1/p' <<<"$line")
status=0
check() {  # check NAME OK-EXPRESSION
  if awk "BEGIN { exit !($2) }"; then echo "  $1: met"; else echo "  $1: NOT MET"; status=1; fi
}
check "the check takes well under 100 ms (at most 50 ms)" "$ms <= 50"
check "at most 3 times reading and expanding the images unchecked" "$ratio <= 3"
exit $status
