#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal (hardened) build in build/, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/; checks, installs and tries the
# Debian package; runs the tests on a real UART in virtual machines (tests/uart); then a short run
# of every fuzz target in a clang build, build-fuzz/. Exits non-zero on any failure.
#
# The tests spend most of their time in the modem dialogue's real pauses, not on the processor.
# So the next build runs, at the lowest priority, while the tests of the previous one run, and
# several tests run side by side on each core.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ht_install_missing_packages

jobs="$(nproc)"
test_jobs="${HT_TEST_JOBS:-$((jobs * 12))}"
fuzz_seconds="${HT_FUZZ_SECONDS:-10}"
# HT_BUILD_DIR picks other build directories than build/, build-asan/ and build-fuzz/.
build="${HT_BUILD_DIR:-build}"
asan="$build-asan"
mkdir -p "$build"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
status=0

configure() {
  local dir="$1"
  shift
  echo "== configure $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >"$logs/configure-$(basename "$dir").txt" ||
    { cat "$logs/configure-$(basename "$dir").txt"; return 1; }
}

run_tests() {
  echo "== test $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"
  ctest --test-dir "$1" -j"$test_jobs" --output-on-failure
}

# Runs a command in the background at the given niceness, its output kept for later.
declare -A pids
background() {
  local name="$1" niceness="$2"
  shift 2
  (
    rc=0
    nice -n "$niceness" "$@" >"$logs/$name.txt" 2>&1 || rc=$?
    echo "$rc" >"$logs/$name.rc"
    echo "$((SECONDS / 60)) min $((SECONDS % 60)) s" >"$logs/$name.end"
  ) &
  pids[$name]=$!
}

# Waits for a background command and shows what it printed; fails when it failed.
collect() {
  local name="$1"
  wait "${pids[$name]}" || true
  cat "$logs/$name.txt"
  echo "== $name ended at $(cat "$logs/$name.end" 2>/dev/null || echo "an unknown time")"
  [[ "$(cat "$logs/$name.rc" 2>/dev/null)" == 0 ]]
}

configure "$build" -DHT_SANITIZE=OFF || exit 1
echo "== build $build"
cmake --build "$build" -j"$jobs" || exit 1

# Line tables are all the sanitizers' reports need; lighter code generation keeps the second
# build short.
configure "$asan" -DHT_SANITIZE=ON -DHT_BENCH=OFF -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" ||
  exit 1
background build-asan 19 cmake --build "$asan" -j"$jobs"
# The tests on a real UART boot virtual machines: they take the processor from the sanitized
# build, and leave it to the tests beside them at once, whose modem dialogues answer within
# fractions of a second (at a niceness of 5 the machines' emulation kept those answers from
# several tests in a run); the tests in the machines time their flashes against references
# in the same machine.
background uart 15 tests/uart/run.sh "$build"
run_tests "$build" || status=1
# The Debian package, checked (lintian, hardening-check), installed and tried as a user would
# (needs root or sudo).
echo "== package (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"
{ HT_BUILD_DIR="$build" scripts/package.sh && HT_BUILD_DIR="$build" scripts/package-test.sh; } ||
  status=1
echo "== build $asan"
if collect build-asan; then
  background fuzz 19 env HT_FUZZ_BUILD="$build-fuzz" scripts/fuzz.sh "$fuzz_seconds"
  run_tests "$asan" || status=1
  echo "== fuzz (tests/fuzz, $fuzz_seconds s each)"
  collect fuzz || status=1
else
  status=1
fi

echo "== uart (tests/uart: the tests on a real UART in a virtual machine)"
collect uart || status=1
echo "== test run took $((SECONDS / 60)) min $((SECONDS % 60)) s"
if ((status == 0)); then
  echo "== all tests passed (normal and sanitized builds, fuzz targets, the real UART)"
else
  echo "== FAILED: see the output above" >&2
fi
exit "$status"
