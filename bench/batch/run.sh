#!/usr/bin/env bash
# Depot speed: the demo release flashed by `htflash --batch` into 16 modems on 16 simulated
# ports paced at 11,520 bytes per second (115200 bit/s, 8N1), each given by its path, against
# the same run with one. Each port runs in its own process, so sixteen take hardly longer than
# one.
#
# Reports the wall time of both runs and their ratio (limit 1.05), the peak memory of each
# port's process (its VmHWM, sampled while it runs), and the processor time per modem (the
# run's processes together, divided by the modems); exits non-zero when the ratio is over its
# limit or a port did not end verified.
#
# BUILD_DIR selects the build tree (default: build); PORTS the number of modems (default 16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
ports="${PORTS:-16}"
rate=11520
ratio_limit=1.05

bench_build htflash htmodemsim
program="$build/bin/htflash"

bench_work_dir
mkdir -m 700 "$work/state"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
for n in 1 2 3 4; do export "HTFLASH_COM$n=none"; done

for n in $(seq "$ports"); do
  "$build/bin/htmodemsim" --link "$work/com$n" --rate "$rate" >"$work/sim$n.txt" 2>&1 &
  pids+=($!)
done
links=()
for n in $(seq "$ports"); do links+=("$work/com$n"); done
bench_wait_for "${links[@]}"

# The peak memory of every port process of the run started by the shell `$1`, sampled until
# that run ends: one "PID KB" line per process, its highest VmHWM seen.
sample_memory() {
  local run="$1" out="$2" pid hwm
  declare -A peak=()
  while kill -0 "$run" 2>/dev/null; do
    for pid in $(pgrep -P "$run" -f -- '--batch-port' 2>/dev/null || true); do
      hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
      [[ -n "$hwm" ]] && (( hwm > ${peak[$pid]:-0} )) && peak[$pid]="$hwm"
    done
    sleep 0.5
  done
  for pid in "${!peak[@]}"; do echo "$pid ${peak[$pid]}"; done >"$out"
}

# One run: wall seconds, processor seconds of the run and its port processes, ports verified.
depot_run() {
  local name="$1" out="$work/run-$1.jsonl" start end cpu me="$BASHPID"
  shift
  start="$EPOCHREALTIME"
  local t0 t1
  # The processes this shell has waited for: the run, and through it every port's process.
  t0="$(awk '{ print $16 + $17 }' "/proc/$me/stat")"
  "$program" --batch --json "$@" >"$out" 2>"$out.err" &
  local run=$!
  sample_memory "$run" "$work/memory-$name.txt" &
  local sampler=$!
  wait "$run" || true
  # Read before the sampler is waited for: its own processor time is no modem's.
  t1="$(awk '{ print $16 + $17 }' "/proc/$me/stat")"
  wait "$sampler" || true
  end="$EPOCHREALTIME"
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN { print (b - a) / hz }')"
  local verified
  verified="$(grep -c '"result":"verified"' "$out" || true)"
  awk -v s="$start" -v e="$end" -v c="$cpu" -v v="$verified" 'BEGIN { printf "%.3f %.3f %d\n", e - s, c, v }'
}

all=()
for n in $(seq "$ports"); do all+=(--port "$work/com$n"); done

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
read -r wall1 cpu1 ok1 < <(depot_run one --port "$work/com1")
read -r wallN cpuN okN < <(depot_run many "${all[@]}")
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

memory="$(awk '{ n++; s += $2; if ($2 > m) m = $2 } END { if (n) printf "%.1f MB mean, %.1f MB most (%d processes)", s / n / 1024, m / 1024, n }' "$work/memory-many.txt")"

status=0
awk -v w1="$wall1" -v wn="$wallN" -v c1="$cpu1" -v cn="$cpuN" -v limit="$ratio_limit" \
  -v ok1="$ok1" -v okn="$okN" -v n="$ports" -v mem="$memory" -v lb="$load_before" -v la="$load_after" \
  -v cores="$(nproc)" '
  BEGIN {
    ratio = wn / w1
    printf "machine           %d cores, load %s before, %s after\n", cores, lb, la
    printf "one modem         %.2f s wall, %.2f s processor (%d verified)\n", w1, c1, ok1
    printf "%2d modems         %.2f s wall, %.2f s processor (%d verified)\n", n, wn, cn, okn
    printf "ratio             %.4f (limit %.2f)\n", ratio, limit
    printf "processor/modem   %.2f s with one, %.2f s with %d\n", c1, cn / n, n
    printf "port process      %s peak memory\n", mem
    bad = 0
    if (ok1 != 1 || okn != n) { print "FAIL: not every port ended verified"; bad = 1 }
    if (ratio > limit) { printf "FAIL: %d modems took too long\n", n; bad = 1 }
    exit bad
  }' || status=1
if ((status != 0)); then cat "$work"/run-*.err >&2; fi
exit "$status"
