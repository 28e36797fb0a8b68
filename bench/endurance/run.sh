#!/usr/bin/env bash
# Endurance: 30 detections and flashes in a row, "&Start Over" between them, by the real main
# window in one process against htmodemsim, with small images. After every round it prints
# the resident memory (VmRSS), the number of open file descriptors and the round's ending.
# Passes when every round ends as the first one did, with "Complete.", and from the warm-up
# round on the memory stays within a bounded drift and the descriptor count does not change.
#
# BUILD_DIR selects the build tree (default: build). Arguments go to bench_endurance
# (--rounds N, --warm-up N, --drift-kib N). About 25 s a round.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bench_build bench_endurance htflash-bare htmodemsim
bench_run_logged bench_endurance "$@"
