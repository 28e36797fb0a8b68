#!/usr/bin/env bash
# Records the captures of this folder afresh: the utility of the build tree (build/bin/htflash,
# the demo release) in depot mode against htmodemsim, one road each, every capture as the run
# kept it beside its support log. README.md in this folder says which road is which.
#
#   tests/captures/record.sh [NAME...]      (default: every road)
#
# BUILD_DIR selects the build tree (default: build); NO_BUILD=1 takes its programs as they are.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ "${NO_BUILD:-}" != 1 ]]; then
  nice -n 10 cmake --build "$build" --target htflash htmodemsim >/dev/null
fi

# The uploads are paced at ten times the line's rate (115200 bit/s carries 11,520 bytes a
# second): a replay takes them at the capture's pace, so the tests stay short.
rate=115200

work="$(mktemp -d)"
mkdir -m 700 "$work/c" "$work/state"
sim_pid=""
clean_up() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap clean_up EXIT

# record NAME [--batch-option...] -- [htmodemsim option...]: one depot run on one simulated
# modem at $work/com1; its capture becomes NAME.jsonl here. The runs share their state folder,
# so a flash cut short leaves its record for the next.
record() {
  local name="$1" batch=() sim=()
  shift
  while (($#)) && [[ "$1" != "--" ]]; do
    batch+=("$1")
    shift
  done
  (($#)) && shift
  sim=("$@")
  "$build/bin/htmodemsim" --link "$work/com1" --rate "$rate" "${sim[@]}" >/dev/null &
  sim_pid=$!
  for _ in $(seq 100); do
    [[ -e "$work/com1" ]] && break
    sleep 0.1
  done
  rm -f "$work"/state/htflash/*.capture.jsonl
  local status=0
  XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" HTFLASH_DRIVE_C="$work/c" \
    "$build/bin/htflash" --batch --json --port "$work/com1" --report "$work/report.csv" \
    "${batch[@]}" >"$work/out.jsonl" 2>"$work/err.txt" || status=$?
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  local captures=("$work"/state/htflash/*.capture.jsonl)
  if [[ ! -f "${captures[0]}" ]]; then
    echo "record.sh: $name: the run kept no capture" >&2
    cat "$work/err.txt" >&2
    return 1
  fi
  cp "${captures[0]}" "$here/$name.jsonl"
  echo "$name: exit status $status, $(tail -n 1 "$work/out.jsonl" |
    sed -n 's/.*"result":"\([^"]*\)".*/\1/p'), $(wc -c <"$here/$name.jsonl") bytes"
}

# wanted NAME: NAME was asked for, or nothing was.
wanted() {
  ((${#names[@]} == 0)) && return 0
  local name
  for name in "${names[@]}"; do [[ "$name" == "$1" ]] && return 0; done
  return 1
}

names=("$@")
# Each road: NAME, the depot run's options, "--", the simulated modem's options.
roads=(
  "good-flash -- "
  "found-in-boot-loader -- --state boot"
  "images-rejected -- --verdict rx-timeout"
  "answers-late --dry-run -- --state boot --stall-on AT#1 --stall-for 1500"
  "pulled-adapter -- --drop-on AT{A} --unplug"
  "cut-short-finished --finish-unfinished -- --state corrupt"
)
for road in "${roads[@]}"; do
  read -r -a words <<<"$road"
  if wanted "${words[0]}"; then record "${words[@]}"; fi
done
