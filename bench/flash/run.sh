#!/usr/bin/env bash
# A whole flash of the demo release by the real build/bin/htflash against htmodemsim paced at
# 11,520 bytes per second (115200 bit/s, 8N1), on a virtual X server where the script presses
# "FLASH!" itself.
#
# Reports, for the flashing phase (from the press of "FLASH!" to "Complete."):
#   wall time / (the fixed pauses of the road taken + the line time of both images)  <= 1.03
#   processor time of the utility / wall time                                          <= 3 %
#   peak resident memory of the utility
# and exits non-zero when a limit is missed or the road is not the full one.
#
# BUILD_DIR selects the build tree (default: build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
rate=11520
ratio_limit=1.03
cpu_limit_percent=3

bench_build htflash htmodemsim htpack
program="$build/bin/htflash"

# ---- The reference: what the road cannot be faster than.
# The fixed pauses of the full road of the demo release (both images needed, the modem's
# country "016" second of the release's "004" and "016"), in milliseconds:
#   14 timer intervals of 200 (the ticks of steps 21 22 24 25 30 40 50 52 54 55 60 70 90 99)  2800
#   country check: 200 before it, and the unanswered question for "004" (12 ticks of 55)       860
#   step 25: boot loader 500 + 500, model 200 + 500, programming command 500                  2200
#   step 30: 300 before the upload                                                              300
#   step 40: 1000, start command 1000, 800 while the code starts, 1000                        3800
#   step 55: as step 25                                                                        2200
#   step 60: as step 30                                                                         300
#   step 70: 5000, start command 1000, 800 while the code starts                              6800
#   step 90: 200, 500 before and 500 after the settings command                               1200
pauses_ms=20460
read -r boot_bytes main_bytes < <("$build/bin/htpack" info "$program" | awk '
  /boot image expands to/ { for (i = 1; i <= NF; i++) if ($i == "to") b = $(i + 1) }
  /main image expands to/ { for (i = 1; i <= NF; i++) if ($i == "to") m = $(i + 1) }
  END { print b, m }')

# ---- A private drive C:, serial line and display.
bench_work_dir
export HTFLASH_COM1="$work/com1"
export HTFLASH_COM2="$work/none2" HTFLASH_COM3="$work/none3" HTFLASH_COM4="$work/none4"
log="$work/log.txt"

"$build/bin/htmodemsim" --link "$work/com1" --rate "$rate" --transcript "$work/transcript.txt" \
  >"$work/sim.txt" 2>&1 &
pids+=($!)

display=99
while [[ -e "/tmp/.X11-unix/X$display" || -e "/tmp/.X$display-lock" ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.txt" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
bench_wait_for "/tmp/.X11-unix/X$display" "$work/com1"

# Every log line with the time it was written.
(cd "$work" && exec "$program") 2> >(while IFS= read -r line; do
  printf '%s %s\n' "$EPOCHREALTIME" "$line"
done >"$log") &
flash_pid=$!
pids=("$flash_pid" "${pids[@]}")

wait_for_line() {
  local line="$1" deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    grep -qF -- " $line" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: no \"$line\" within $2 s; the log:" >&2
  cat "$log" >&2
  return 1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$flash_pid/stat"; }

wait_for_line "Press the FLASH! button to begin flashing the currently selected modem." 60
window="$(xdotool search --name '^Halvern Tarrow Strato Upgrade Program$' | head -n 1)"
height="$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')"
# "FLASH!" is 75 x 25 at (206, 388) of the 418-pixel client area under the menu bar.
lines_before="$(wc -l <"$log")"
cpu_before="$(cpu_ticks)"
start="$EPOCHREALTIME"
xdotool mousemove --window "$window" $((206 + 37)) $((height - 418 + 388 + 12)) click 1
wait_for_line "Complete." 600
cpu_after="$(cpu_ticks)"
peak_kb="$(awk '/^VmHWM:/ { print $2 }' "/proc/$flash_pid/status")"
end="$(awk '$2 == "Complete." { print $1; exit }' "$log")"

# The road must be the full one, or the reference does not apply.
expected="Flash data integrity check passed..  (1)
Entering FLASH mode on COM1.
Modem needs flash update #1..  (1)
Programming FLASHROM on COM1.
Flash file upload sent successfully.
Checking modem integrity...
Modem responded correctly -- starting modem code.
Flash data integrity check passed..  (2)
Entering FLASH mode on COM1.
Modem needs flash update #1..  (2)
Programming FLASHROM on COM1.
Flash file upload sent successfully.
Checking modem integrity...
Modem responded correctly -- starting modem code.
Resetting modem...
Complete."
actual="$(tail -n +"$((lines_before + 1))" "$log" | cut -d' ' -f2-)"
if [[ "$actual" != "$expected" ]]; then
  echo "bench: the flash did not take the full road:" >&2
  echo "$actual" >&2
  exit 1
fi

hz="$(getconf CLK_TCK)"
status=0
awk -v start="$start" -v end="$end" -v pauses="$pauses_ms" -v boot="$boot_bytes" \
  -v main="$main_bytes" -v rate="$rate" -v cpu0="$cpu_before" -v cpu1="$cpu_after" -v hz="$hz" \
  -v peak="$peak_kb" -v ratio_limit="$ratio_limit" -v cpu_limit="$cpu_limit_percent" '
  BEGIN {
    wall = end - start
    line = (boot + main) / rate
    reference = pauses / 1000 + line
    ratio = wall / reference
    cpu = (cpu1 - cpu0) / hz
    cpu_percent = 100 * cpu / wall
    printf "images            %d + %d bytes of HEX text at %d bytes/s: %.2f s on the line\n", boot, main, rate, line
    printf "fixed pauses      %.2f s\n", pauses / 1000
    printf "reference         %.2f s\n", reference
    printf "wall time         %.2f s   ratio %.4f (limit %.2f)\n", wall, ratio, ratio_limit
    printf "processor time    %.2f s   %.2f %% of wall time (limit %d %%)\n", cpu, cpu_percent, cpu_limit
    printf "peak memory       %.1f MiB resident (VmHWM)\n", peak / 1024
    bad = 0
    if (ratio > ratio_limit) { print "FAIL: wall time over the limit"; bad = 1 }
    if (cpu_percent > cpu_limit) { print "FAIL: processor time over the limit"; bad = 1 }
    exit bad
  }' || status=1

# "Quit" ends the utility.
xdotool mousemove --window "$window" $((293 + 37)) $((height - 418 + 388 + 12)) click 1 || true
for _ in $(seq 50); do
  kill -0 "$flash_pid" 2>/dev/null || break
  sleep 0.1
done
exit "$status"
