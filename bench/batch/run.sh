#!/usr/bin/env bash
# Depot speed: the demo release flashed by `htflash --batch` into four modems on four simulated
# ports paced at 11,520 bytes per second (115200 bit/s, 8N1), against the same run with one.
# Each port runs in its own process, so four take hardly longer than one.
#
# Reports the wall time of both runs and their ratio (limit 1.15), and the processor time per
# modem (the run's processes together, divided by the modems); exits non-zero when the ratio is
# over its limit or a port did not end verified.
#
# BUILD_DIR selects the build tree (default: build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
rate=11520
ratio_limit=1.15

bench_build htflash htmodemsim
program="$build/bin/htflash"

bench_work_dir
mkdir -m 700 "$work/state"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"

for n in 1 2 3 4; do
  "$build/bin/htmodemsim" --link "$work/com$n" --rate "$rate" >"$work/sim$n.txt" 2>&1 &
  pids+=($!)
  export "HTFLASH_COM$n=$work/com$n"
done
bench_wait_for "$work"/com{1,2,3,4}

# One run: wall seconds, processor seconds of the run and its port processes, ports verified.
depot_run() {
  local out="$work/run-$1.jsonl" start end cpu me="$BASHPID"
  shift
  start="$EPOCHREALTIME"
  local t0 t1
  # The processes this shell has waited for: the run, and through it every port's process.
  t0="$(awk '{ print $16 + $17 }' "/proc/$me/stat")"
  "$program" --batch --json "$@" >"$out" 2>"$out.err" || true
  t1="$(awk '{ print $16 + $17 }' "/proc/$me/stat")"
  end="$EPOCHREALTIME"
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN { print (b - a) / hz }')"
  local verified
  verified="$(grep -c '"result":"verified"' "$out" || true)"
  awk -v s="$start" -v e="$end" -v c="$cpu" -v v="$verified" 'BEGIN { printf "%.3f %.3f %d\n", e - s, c, v }'
}

read -r wall1 cpu1 ok1 < <(depot_run one --port COM1)
read -r wall4 cpu4 ok4 < <(depot_run four)

status=0
awk -v w1="$wall1" -v w4="$wall4" -v c1="$cpu1" -v c4="$cpu4" -v limit="$ratio_limit" \
  -v ok1="$ok1" -v ok4="$ok4" '
  BEGIN {
    ratio = w4 / w1
    printf "one modem         %.2f s wall, %.2f s processor (%d verified)\n", w1, c1, ok1
    printf "four modems       %.2f s wall, %.2f s processor (%d verified)\n", w4, c4, ok4
    printf "ratio             %.4f (limit %.2f)\n", ratio, limit
    printf "processor/modem   %.2f s with one, %.2f s with four\n", c1, c4 / 4
    bad = 0
    if (ok1 != 1 || ok4 != 4) { print "FAIL: not every port ended verified"; bad = 1 }
    if (ratio > limit) { print "FAIL: four modems took too long"; bad = 1 }
    exit bad
  }' || status=1
if ((status != 0)); then cat "$work"/run-*.err >&2; fi
exit "$status"
