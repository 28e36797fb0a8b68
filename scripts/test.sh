#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build in build/, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/. Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ht_install_missing_packages

jobs="$(nproc)"
# The end-to-end tests spend their time in the modem dialogue's real pauses, not on the
# processor, so several run side by side on each core.
test_jobs="${HT_TEST_JOBS:-$((jobs * 3))}"
status=0

run_suite() {
  local dir="$1"
  shift
  echo "== configure $dir"
  # Called in a condition, so errexit is off in here: every step says it failed itself.
  cmake -S . -B "$dir" -G Ninja "$@" || return 1
  echo "== build $dir"
  cmake --build "$dir" -j"$jobs" || return 1
  echo "== test $dir"
  ctest --test-dir "$dir" -j"$test_jobs" --output-on-failure || return 1
}

# HT_BUILD_DIR picks other build directories than build/ and build-asan/.
build="${HT_BUILD_DIR:-build}"
run_suite "$build" -DHT_SANITIZE=OFF || status=1
# Line tables are all the sanitizers' reports need; lighter code generation keeps the second
# build short.
run_suite "$build-asan" -DHT_SANITIZE=ON -DHT_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" || status=1

# ---- fuzzing: a short run of every fuzz target (tests/fuzz) in a clang build, $build-fuzz/ ----
HT_FUZZ_BUILD="$build-fuzz" scripts/fuzz.sh 10 || status=1
# ---- end of fuzzing ----

if ((status == 0)); then
  echo "== all tests passed (normal and sanitized builds)"
else
  echo "== FAILED: see the output above" >&2
fi
exit "$status"
