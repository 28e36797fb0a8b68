#!/bin/sh
# Builds and runs the serial link's benchmark; prints its figures.
# Usage: bench/serial/run.sh [BUILD_DIR]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target bench_serial htmodemsim -j2 >/dev/null
HTFLASH_BIN_DIR="$build/bin" "$build/bin/bench_serial"
