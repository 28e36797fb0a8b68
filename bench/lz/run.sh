#!/usr/bin/env bash
# Figures of the LZ unit on the demo main image. Usage: bench/lz/run.sh [BUILD-DIR]
# Needs valgrind (callgrind) for the instruction count.
set -euo pipefail
build=${1:-build}
bench=$build/bench/lz/bench_lz
hex=$build/tools/demo-payload/demo/STM0407.HEX
[[ -x $bench ]] || bench=$build/bin/bench_lz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/htpack" compress "$hex" "$work/main.lz" >/dev/null
status=0
check() {  # check NAME OK-EXPRESSION
  if awk "BEGIN { exit !($2) }"; then echo "  $1: met"; else echo "  $1: NOT MET"; status=1; fi
}

echo "== decoding cost (callgrind instructions per output byte)"
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bench" "$1" "$work/main.lz" \
    "$work/out.hex" >/dev/null 2>&1
  awk '/^(summary|totals):/ { print $2; exit }' "$work/cg.out"
}
decode=$(instructions decode)
baseline=$(instructions baseline)
bytes=$(stat -c %s "$hex")
per_byte=$(awk "BEGIN { printf \"%.2f\", ($decode - $baseline) / $bytes }")
echo "  decode run $decode, baseline run $baseline, output $bytes bytes: $per_byte per byte"
check "at most 12 instructions per output byte" "$per_byte <= 12"

echo "== throughput"
line=$("$bench" throughput "$work/main.lz")
echo "  $line"
ratio=$(sed -E 's/.*ratio ([0-9.]+).*/\1/' <<<"$line")
check "at least 1.5 times the plain ring decoder" "$ratio >= 1.5"

echo "== peak memory of the expansion"
"$bench" make-large "$hex" 16 "$work/large.lz"
small=$("$bench" peak-memory "$work/main.lz" "$work/out.hex")
large=$("$bench" peak-memory "$work/large.lz" "$work/out.hex")
echo "  image:       $small"
echo "  16 x image:  $large"
kib_small=$(sed -E 's/.*resident ([0-9]+).*/\1/' <<<"$small")
kib_large=$(sed -E 's/.*resident ([0-9]+).*/\1/' <<<"$large")
check "peak independent of the size (within 256 KiB)" "$kib_large - $kib_small <= 256"

echo "== compression"
line=$("$bench" ratio "$hex")
echo "  $line"
ratio=$(sed -E 's/.*ratio ([0-9.]+).*/\1/' <<<"$line")
check "at most 98% of greedy longest-match coding" "$ratio <= 0.98"
exit $status
