#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang, libFuzzer and the sanitizers (build-fuzz/)
# and runs each for a given time on its seed corpus, its regression files and what earlier runs
# found, as many side by side as there are processors. Exits non-zero when a target finds a
# fault.
#
#   scripts/fuzz.sh [SECONDS [TARGET ...]]     default: 10 seconds each, every target
#
# A finding lands in build-fuzz/fuzz-findings/TARGET/. Mend the fault, then keep the input
# (minimised: build-fuzz/fuzz/fuzz_TARGET -minimize_crash=1 -runs=10000 FILE) in
# tests/fuzz/regressions/TARGET/, where the normal test suite replays it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-10}"
(($# > 0)) && shift
targets=("$@")
((${#targets[@]} > 0)) || targets=(lz_decode lz_roundtrip trailer answers intelhex capture)
build="${HT_FUZZ_BUILD:-build-fuzz}"

# Several runs may start at once (two targets side by side); one builds, the others wait.
mkdir -p "$build"
(
  flock 9
  echo "== configure $build"
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
    -DHT_FUZZ=ON -DHT_BENCH=OFF >/dev/null
  echo "== build $build"
  cmake --build "$build" --target ht_fuzz -j"$(nproc)"
) 9>"$build/.fuzz-build.lock"

# A small quarantine keeps the memory of a run low and its speed up; halting on the first
# report makes every sanitizer finding a failed run.
export ASAN_OPTIONS="quarantine_size_mb=32:halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/cmake/lsan.supp:print_suppressions=0"

# Runs one target; its output stays in its findings folder.
fuzz_one() {
  local target="$1"
  local corpus="$build/fuzz-corpus/$target"
  local findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus" "tests/fuzz/corpus/$target")
  [[ -d "tests/fuzz/regressions/$target" ]] && inputs+=("tests/fuzz/regressions/$target")
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$findings/")
  # The expander's ring wraps and its output blocks fill only behind a few kilobytes.
  [[ "$target" == lz_* ]] && options+=(-max_len=8192)
  nice -n 19 "$build/fuzz/fuzz_$target" "${options[@]}" "${inputs[@]}" \
    >"$findings/last-run.log" 2>&1
}

# A target takes one processor for its time; as many run side by side as there are processors,
# and each reports in the order given.
declare -A running
report() {
  local target="$1" findings="$build/fuzz-findings/$1"
  echo "== fuzz $target for $seconds s"
  if ! wait "${running[$target]}"; then
    cat "$findings/last-run.log" >&2
    echo "== FAILED: fuzz_$target found a fault; the input is in $findings/" >&2
    return 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' \
    "$findings/last-run.log" || true
}

status=0
side_by_side="$(nproc)"
started=()
for target in "${targets[@]}"; do
  if ((${#started[@]} >= side_by_side)); then
    report "${started[0]}" || status=1
    started=("${started[@]:1}")
  fi
  fuzz_one "$target" &
  running[$target]=$!
  started+=("$target")
done
for target in "${started[@]}"; do
  report "$target" || status=1
done
exit "$status"
