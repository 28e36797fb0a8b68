#!/usr/bin/env bash
# The step timer's beat: every interval of the window's 200 ms step timer, and the gaps of the
# modem's transcript that hold its ticks, against the fixed pauses measured in the same run
# (see bench_steps.cpp). Fails when a tick came early.
#
# BUILD_DIR selects the build tree (default: build). Arguments go to bench_steps (--rounds N).
# About 20 s a round.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bench_build bench_steps htflash-bare htmodemsim
bench_run_logged bench_steps "$@"
