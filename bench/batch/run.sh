#!/usr/bin/env bash
# Depot speed: the demo release flashed by `htflash --batch` into 16 modems on 16 simulated
# ports paced at 11,520 bytes per second (115200 bit/s, 8N1), each given by its path, against
# the same run with one. Each port runs in its own process, so sixteen take hardly longer than
# one.
#
# Reports the wall time of both runs and their ratio (limit 1.03, 64 ports included: what a
# large run pays beyond one port is the start of its port processes), the processor time and
# peak memory (VmHWM) of each port's process, sampled while it runs, the processor time per
# modem (the run's processes together, divided by the modems) and the simulators' processor
# time; exits non-zero when the ratio is over its limit or a port did not end verified.
#
# BUILD_DIR selects the build tree (default: build); PORTS the number of modems (default 16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
ports="${PORTS:-16}"
rate=11520
ratio_limit=1.03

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

# The processor seconds the simulators have used so far, together.
sims_cpu() {
  local pid ticks=0 f
  for pid in "${pids[@]}"; do
    read -r -a f <"/proc/$pid/stat"
    ((ticks += f[13] + f[14]))
  done
  echo "$ticks"
}

# The peak memory and processor time of every port process of the run started by the shell
# `$1` (every child of the run is one), sampled until that run ends: one "PID KB TICKS" line
# per process, its VmHWM and its processor time as last seen (both only grow). Read by the
# shell itself, without a process per sample or per port, so that the sampling takes little
# from the run it measures.
sample_ports() {
  local run="$1" out="$2" pid key value f children
  declare -A peak=() cpu=()
  while kill -0 "$run" 2>/dev/null; do
    children=()
    { read -r -a children <"/proc/$run/task/$run/children"; } 2>/dev/null || true
    for pid in "${children[@]}"; do
      { read -r -a f <"/proc/$pid/stat"; } 2>/dev/null || continue
      cpu[$pid]=$((f[13] + f[14]))
      while read -r key value _; do
        [[ "$key" == VmHWM: ]] && peak[$pid]="$value" && break
      done 2>/dev/null <"/proc/$pid/status" || true
    done
    sleep 0.5
  done
  for pid in "${!peak[@]}"; do echo "$pid ${peak[$pid]} ${cpu[$pid]:-0}"; done >"$out"
}

# One run: wall seconds, processor seconds of the run and its port processes, ports verified,
# processor seconds of the simulators meanwhile.
depot_run() {
  local name="$1" out="$work/run-$1.jsonl" start end cpu me="$BASHPID" s0 s1
  shift
  start="$EPOCHREALTIME"
  local t0 t1
  # The processes this shell has waited for: the run, and through it every port's process.
  t0="$(awk '{ print $16 + $17 }' "/proc/$me/stat")"
  s0="$(sims_cpu)"
  "$program" --batch --json "$@" >"$out" 2>"$out.err" &
  local run=$!
  sample_ports "$run" "$work/ports-$name.txt" &
  local sampler=$!
  wait "$run" || true
  # Read before the sampler is waited for: its own processor time is no modem's.
  t1="$(awk '{ print $16 + $17 }' "/proc/$me/stat")"
  s1="$(sims_cpu)"
  wait "$sampler" || true
  end="$EPOCHREALTIME"
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN { print (b - a) / hz }')"
  local verified
  verified="$(grep -c '"result":"verified"' "$out" || true)"
  awk -v s="$start" -v e="$end" -v c="$cpu" -v v="$verified" -v s0="$s0" -v s1="$s1" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f %.3f %d %.2f\n", e - s, c, v, (s1 - s0) / hz }'
}

all=()
for n in $(seq "$ports"); do all+=(--port "$work/com$n"); done

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
read -r wall1 cpu1 ok1 sim1 < <(depot_run one --port "$work/com1")
read -r wallN cpuN okN simN < <(depot_run many "${all[@]}")
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

port_figures() {
  awk -v hz="$(getconf CLK_TCK)" '{ n++; s += $2; if ($2 > m) m = $2; c += $3; if ($3 > cm) cm = $3 }
    END { if (n) printf "%.1f MB peak memory mean, %.1f MB most; %.2f s processor mean, %.2f s most (%d processes)",
                        s / n / 1024, m / 1024, c / n / hz, cm / hz, n }' "$1"
}
port1="$(port_figures "$work/ports-one.txt")"
portN="$(port_figures "$work/ports-many.txt")"

status=0
awk -v w1="$wall1" -v wn="$wallN" -v c1="$cpu1" -v cn="$cpuN" -v limit="$ratio_limit" \
  -v ok1="$ok1" -v okn="$okN" -v n="$ports" -v p1="$port1" -v pn="$portN" -v s1="$sim1" -v sn="$simN" \
  -v lb="$load_before" -v la="$load_after" \
  -v cores="$(nproc)" '
  BEGIN {
    ratio = wn / w1
    printf "machine           %d cores, load %s before, %s after\n", cores, lb, la
    printf "one modem         %.2f s wall, %.2f s processor (%d verified)\n", w1, c1, ok1
    printf "%2d modems         %.2f s wall, %.2f s processor (%d verified)\n", n, wn, cn, okn
    printf "ratio             %.4f (limit %.2f)\n", ratio, limit
    printf "processor/modem   %.2f s with one, %.2f s with %d\n", c1, cn / n, n
    printf "port process      one: %s\n", p1
    printf "                  %d: %s\n", n, pn
    printf "simulators        %.2f s processor for one, %.2f s for %d (%.2f s each)\n", s1, sn, n, sn / n
    bad = 0
    if (ok1 != 1 || okn != n) { print "FAIL: not every port ended verified"; bad = 1 }
    if (ratio > limit) { printf "FAIL: %d modems took too long\n", n; bad = 1 }
    exit bad
  }' || status=1
# The end of each run's log: with many ports the whole would bury the figures above it.
if ((status != 0)); then tail -n 40 "$work"/run-*.err >&2; fi
exit "$status"
