# Sourced by a benchmark's run.sh (bash): the source tree and the build tree, the build of what
# the benchmark runs, a private work folder whose processes are stopped and which is removed at
# the end, a wait for what a started helper makes, and a run with the utility's log kept aside.
#
# BUILD_DIR selects the build tree (default: build in the source tree).

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$bench_root/build}"

# bench_build TARGET...: configures the build tree and builds the targets.
bench_build() {
  cmake -S "$bench_root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

# bench_work_dir: a private folder, $work, with the utility's drive C: in it (HTFLASH_DRIVE_C).
# At the end every process in `pids` is stopped and waited for, and the folder removed.
pids=()
bench_work_dir() {
  work="$(mktemp -d)"
  mkdir -m 700 "$work/c"
  export HTFLASH_DRIVE_C="$work/c"
  trap bench_clean_up EXIT
}

bench_clean_up() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# bench_wait_for PATH...: until every path is there (a simulator's link, a display's socket),
# for at most 10 s.
bench_wait_for() {
  local path missing
  for _ in $(seq 100); do
    missing=0
    for path in "$@"; do [[ -e "$path" ]] || missing=1; done
    ((missing == 0)) && return 0
    sleep 0.1
  done
}

# bench_run_logged PROGRAM [ARGUMENT...]: runs a benchmark program of the build tree offscreen,
# finding the utility and the simulator beside it; its standard error (the utility's log, line
# by line) is kept aside and its last lines shown when it fails. Returns its exit status.
bench_run_logged() {
  local log status=0
  log="$(mktemp)"
  QT_QPA_PLATFORM=offscreen HTFLASH_BIN_DIR="$build/bin" "$build/bin/$1" "${@:2}" 2>"$log" ||
    status=$?
  if ((status != 0)); then
    echo "--- the last lines on standard error:"
    tail -n 40 "$log"
  fi
  rm -f "$log"
  return "$status"
}
