#!/usr/bin/env bash
# Builds the utility and the modem simulator, and flashes the simulated modem on COM1.
# With a display the window opens and you press "FLASH!" yourself. Without one the window runs
# on a virtual X server: the script presses "FLASH!", waits for the end, saves a screenshot to
# build/demo.png and prints the log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ht_install_missing_packages

# HT_BUILD_DIR picks another build directory than build/.
build="${HT_BUILD_DIR:-$root/build}"
demo="$build/demo"
log="$demo/log.txt"
screenshot="$build/demo.png"
caption="Halvern Tarrow Strato Upgrade Program"
ready_line="Press the FLASH! button to begin flashing the currently selected modem."

# ---- Build what the demo runs, and no more. Configuring every time picks up a tree that
# changed since the build directory was made.
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)" --target htflash htmodemsim
program="$build/bin/htflash"
simulator="$build/bin/htmodemsim"

# ---- The demo's serial line and drive C:.
rm -rf "$demo"
mkdir -p "$demo"
mkdir -m 700 "$demo/c"
export HTFLASH_COM1="$demo/com1"
# COM2 to COM4 are "none": the demo never touches the machine's own ports, and says nothing of
# ports it does not use.
export HTFLASH_COM2=none HTFLASH_COM3=none HTFLASH_COM4=none
export HTFLASH_DRIVE_C="$demo/c"
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  mkdir -m 700 "$demo/runtime"
  export XDG_RUNTIME_DIR="$demo/runtime"
fi

pids=()
xvfb_pid=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until the log holds `line` as a whole line; fails after `seconds`.
wait_for_line() {
  local line="$1" seconds="$2" deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    grep -qxF -- "$line" "$log" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

"$simulator" --link "$demo/com1" --transcript "$demo/transcript.txt" >"$demo/simulator.txt" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [[ -e "$demo/com1" ]] && break
  sleep 0.1
done
if [[ ! -e "$demo/com1" ]]; then
  echo "The simulator did not come up; see $demo/simulator.txt." >&2
  exit 1
fi

# The program's current directory receives its short-lived files (the sound, the trailer copy).
run_program() {
  (cd "$demo" && exec "$program" "$@") 2> >(tee "$log" >&2)
}

if [[ -n "${DISPLAY:-}" ]]; then
  run_program "$@"
  exit 0
fi

# ---- No display: a virtual X server, and the script presses the button.
display=99
while [[ -e "/tmp/.X11-unix/X$display" || -e "/tmp/.X$display-lock" ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$demo/xvfb.txt" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do
  [[ -S "/tmp/.X11-unix/X$display" ]] && break
  sleep 0.1
done

: >"$log"
(cd "$demo" && exec "$program" "$@") 2>"$log" &
pids=("$!" "${pids[@]}")

window=""
for _ in $(seq 100); do
  window="$(xdotool search --name "^${caption}\$" 2>/dev/null | head -n 1 || true)"
  [[ -n "$window" ]] && break
  sleep 0.1
done
if [[ -z "$window" ]]; then
  echo "The window did not appear." >&2
  cat "$log"
  exit 1
fi

# Clicks a button of the bottom row: its left edge in the client area, as the window lays it out
# (the client area is 418 pixels high, under the menu bar; the buttons are 75 x 25 at y 388).
click_button() {
  local left="$1" height
  height="$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')"
  xdotool mousemove --window "$window" $((left + 37)) $((height - 418 + 388 + 12)) click 1
}

result=0
if wait_for_line "$ready_line" 30; then
  echo "== Pressing FLASH!"
  click_button 206
  if wait_for_line "Complete." 180; then
    echo "== The flash has ended."
  else
    echo "== No \"Complete.\" within 180 s." >&2
    result=1
  fi
elif grep -qxF "Complete." "$log"; then
  echo "== No modem to flash was found." >&2
  result=1
else
  echo "== The utility did not offer a modem to flash within 30 s." >&2
  result=1
fi

sleep 0.5
import -window "$window" "$screenshot" 2>/dev/null || import -window root "$screenshot"
echo "== Screenshot: $screenshot"

# "&Quit" ends the program; a program that does not listen is stopped by the clean-up.
click_button 293
for _ in $(seq 50); do
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done

echo "== System events log ($log):"
cat "$log"
if [[ -f "$demo/transcript.txt" ]]; then
  echo "== The simulator's transcript: $demo/transcript.txt ($(wc -l <"$demo/transcript.txt") lines)"
fi
exit "$result"
