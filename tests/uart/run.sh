#!/usr/bin/env bash
# Runs the tests that need a real UART: the distribution's kernel boots under QEMU (plain
# emulation) with the host's root file system shared read-only, and the tests run there on
# /dev/ttyS1, a 16550A driven by the kernel's 8250 driver, whose far end is htmodemsim on a
# Unix socket of the host.
#
#   tests/uart/run.sh [BUILD_DIR]        (default: $HT_BUILD_DIR, else build/)
#
# Each scenario below boots its own guest against simulators started for it. The harness
# fails, and says so, whenever it could not run: no QEMU, no kernel, a guest that did not
# boot or a test that did not report.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath "${1:-${HT_BUILD_DIR:-$root/build}}")"

banner() {
  {
    echo
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
    echo "!! UART HARNESS FAILED: $*"
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
  } >&2
}
fail() {
  banner "$*"
  exit 1
}

# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ht_install_missing_packages || echo "== uart: could not install the missing packages" >&2

qemu="$(command -v qemu-system-x86_64 || true)"
[[ -n "$qemu" ]] || fail "qemu-system-x86_64 is missing (package qemu-system-x86): this machine cannot run the tests on a real UART"
busybox=/bin/busybox
if [[ ! -x "$busybox" ]] || ldd "$busybox" >/dev/null 2>&1; then
  fail "$busybox is missing or not static (package busybox-static): the guest has no init"
fi
command -v cpio >/dev/null || fail "cpio is missing (package cpio): the guest's start-up archive cannot be made"
for program in bin/htmodemsim bin/htflash tests/tst_uart; do
  [[ -x "$build/$program" ]] || fail "$build/$program is missing: build the project first"
done

# --- The kernel: the distribution's, fetched and unpacked once into a cache that outlives
# build trees and clones, never installed. HT_UART_CACHE moves the cache.
if [[ -n "${HT_UART_CACHE:-}" ]]; then
  cache="$HT_UART_CACHE"
elif [[ -n "${XDG_CACHE_HOME:-}${HOME:-}" ]]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/htflash/uart-kernel"
else
  cache="$build/uart-kernel"
fi
# The modules the shares need, the USB serial adapter's, and the USB modem's (the kernel's
# dummy USB controller, whose device side carries a gadget's ACM function and whose host side
# the cdc_acm driver takes, and the USB monitor that tells what the device took); their
# dependencies are read from the modules themselves.
needed_modules=(virtio_pci 9pnet_virtio 9p)
usb_serial_modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
usb_modem_modules=(dummy_hcd usb_f_acm cdc-acm usbmon)
needed_modules+=("${usb_serial_modules[@]}" "${usb_modem_modules[@]}")

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -1
}

# module_closure TREE: the needed modules and their dependencies, each after those it
# depends on (the order to load them in), found by name under TREE.
module_closure() {
  local tree="$1"
  local -A seen=()
  local order=()
  visit() {
    local name="$1" file dep
    [[ -n "${seen[$name]:-}" ]] && return 0
    seen[$name]=1
    file="$(find "$tree" -name "$name.ko" -print -quit)"
    [[ -n "$file" ]] || fail "the guest's kernel has no module $name"
    for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
      visit "$dep"
    done
    order+=("$file")
  }
  local module
  for module in "${needed_modules[@]}"; do visit "$module"; done
  printf '%s\n' "${order[@]}"
}

fetch_kernel() {
  local package="$1" target="$cache/$1" download
  download="$(mktemp -d)"
  chmod 755 "$download"
  echo "== uart: fetching $package"
  (cd "$download" && apt-get download "$package" >/dev/null 2>&1) ||
    { rm -rf "$download"; fail "apt-get download $package failed: cannot fetch the guest's kernel"; }
  rm -rf "$target.new"
  mkdir -p "$target.new/root" "$target.new/modules"
  dpkg-deb -x "$download"/*.deb "$target.new/root" ||
    { rm -rf "$download"; fail "dpkg-deb could not unpack $package"; }
  rm -rf "$download"
  # Only the kernel and the modules the guest loads are kept.
  cp "$target.new"/root/boot/vmlinuz-* "$target.new/vmlinuz"
  local closure file
  closure="$(module_closure "$target.new/root/lib/modules")" ||
    fail "the modules of $package are not what the guest needs"
  for file in $closure; do
    cp "$file" "$target.new/modules/"
    basename "$file" .ko >>"$target.new/modules/load-order"
  done
  rm -rf "$target.new/root" "$target"
  mv "$target.new" "$target"
}

package="$(kernel_package)"
if [[ -z "$package" ]]; then
  ht_apt_update >/dev/null 2>&1 || true
  package="$(kernel_package)"
fi
if [[ -z "$package" ]]; then
  # No package lists: a kernel fetched before still serves.
  package="$(ls -t "$cache" 2>/dev/null | grep '^linux-image-' | grep -v '\.new$' | head -1 || true)"
  [[ -n "$package" ]] || fail "apt knows no linux-image-amd64: cannot fetch the guest's kernel"
fi
# A kernel cached before the guest needed its USB modules is fetched again.
cached_modules_complete() {
  local module
  for module in "${needed_modules[@]}"; do
    grep -qx -- "$module" "$cache/$package/modules/load-order" 2>/dev/null || return 1
  done
}
[[ -f "$cache/$package/vmlinuz" ]] && cached_modules_complete || fetch_kernel "$package"
kernel_dir="$cache/$package"

work="$(mktemp -d /tmp/ht-uart.XXXXXX)"
chmod 755 "$work"

# --- The harness's processes. Every process it starts (simulators, QEMU and the limit on its
# time) names the run's folder on its command line, and nothing else on the machine does.
# However the harness ends (passed, failed, interrupted), it ends them, and then looks again:
# a process of it that is still there fails the run, loudly.
work_pattern="$(printf '%s/' "$work" | sed 's/[][\.*^$+?(){}|]/\\&/g')"
harness_processes() {
  pgrep -f -- "$work_pattern" 2>/dev/null || true
}
end_harness_processes() {
  local pids
  pids="$(harness_processes)"
  [[ -n "$pids" ]] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do
    [[ -n "$(harness_processes)" ]] || return 0
    sleep 0.1
  done
  pids="$(harness_processes)"
  # shellcheck disable=SC2086
  [[ -z "$pids" ]] || kill -KILL $pids 2>/dev/null || true
}
prove_nothing_left() {
  local pids
  pids="$(harness_processes)"
  [[ -n "$pids" ]] || return 0
  echo "== uart: processes of the harness outlived it:" >&2
  ps -o pid=,ppid=,etime=,args= -p "${pids//$'\n'/,}" >&2 || true
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  return 1
}
cleanup() {
  trap - INT TERM HUP
  end_harness_processes
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ! prove_nothing_left; then
    status=1
    banner "processes of the harness were still running when it ended (listed above)"
  fi
  # A failed run leaves its consoles, simulators' transcripts and uploads for a look.
  if [[ "${status:-1}" == 0 ]]; then
    rm -rf "$work"
  else
    rm -f "$work/initrd.cpio"
    rm -rf "$work/initrd"
    echo "== uart: the run's files are kept in $work" >&2
    exit 1
  fi
}
trap cleanup EXIT
trap 'echo "== uart: interrupted" >&2; exit 1' INT TERM HUP

# --- The guest's start-up archive: busybox, the init, the modules.
initrd="$work/initrd.cpio"
(
  staging="$work/initrd"
  mkdir -p "$staging"/{bin,dev,proc,sys,modules}
  cp "$busybox" "$staging/bin/busybox"
  cp "$root/tests/uart/init.sh" "$staging/init"
  cp "$kernel_dir"/modules/* "$staging/modules/"
  cd "$staging" && find . | cpio -o -H newc --quiet >"$initrd"
)

now_ns() { date +%s%N; }
seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

# start_sim NAME SOCKET [OPTIONS...]: a simulator listening on SOCKET, its transcript and
# saved upload in the folder NAME beside it; returns once it listens.
start_sim() {
  local dir="$1" socket="$2"
  shift 2
  mkdir -p "$dir"
  "$build/bin/htmodemsim" --socket "$socket" --transcript "$dir/transcript.txt" \
    --save-upload "$dir/upload.hex" "$@" >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
  sims+=("$!")
  local waited=0
  until grep -q -- '-> unix socket' "$dir/stdout.txt" 2>/dev/null; do
    ((waited++ < 100)) || fail "htmodemsim did not come up: $(cat "$dir/stderr.txt")"
    sleep 0.05
  done
}

# boot_guest SHARE TIME_LIMIT [QEMU DEVICE OPTIONS...]: boots a guest with the host's root
# file system and SHARE, its console in SHARE/console.txt, the devices given, and waits until
# it powers off or its time is up. The guest's init runs SHARE/job.
# no_timer_check: on a loaded host the emulated timer lags behind, and the kernel's check of
# its interrupt would panic the guest ("IO-APIC + timer doesn't work").
boot_guest() {
  local share="$1" limit="$2"
  shift 2
  timeout --signal=KILL "$limit" "$qemu" -accel tcg -machine pc -cpu max -smp 1 -m 2048 \
    -nodefaults -no-reboot -display none \
    -kernel "$kernel_dir/vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 no_timer_check 8250.nr_uarts=8 HT_SHARE=$share" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=share,path="$share",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=share,mount_tag=share \
    -chardev file,id=console,path="$share/console.txt" -serial chardev:console \
    "$@" </dev/null >"$share/qemu.txt" 2>&1 || true
}

# judge_guest SHARE TIME_LIMIT STARTED_NS: the guest's verdict into SHARE/result and its times
# into SHARE/timing, from what its init left in SHARE.
judge_guest() {
  local share="$1" limit="$2" started="$3"
  local ran
  ran="$(seconds_since "$started")"
  if [[ ! -f "$share/booted" ]]; then
    echo "the guest did not boot (QEMU: $(tail -3 "$share/qemu.txt"))" >"$share/result"
  elif [[ ! -f "$share/status" ]]; then
    echo "the guest did not finish within $limit s" >"$share/result"
  elif [[ "$(cat "$share/status")" != 0 ]]; then
    echo "tests failed" >"$share/result"
  else
    echo "passed" >"$share/result"
  fi
  echo "guest up in $(cat "$share/booted" 2>/dev/null || echo -) s, tests done at" \
    "$(cat "$share/finished" 2>/dev/null || echo -) s of its time, $ran s in all" >"$share/timing"
}

# scenario NAME TIME_LIMIT "SIM OPTIONS" "TEST FUNCTIONS" [vanish]: boots a guest whose
# /dev/ttyS1 leads to a simulator with SIM OPTIONS and runs TEST FUNCTIONS of tst_uart there;
# with "vanish", a UART on a PCI card that the guest can unplug leads to a slow simulator.
# Its console goes to $work/NAME/console.txt; its verdict to $work/NAME/result.
scenario() (
  local name="$1" limit="$2" sim_options="$3" functions="$4" vanish="${5:-}"
  local share="$work/$name"
  mkdir -p "$share"
  # Runs in a subshell of its own (the body's parentheses), whose exit ends its simulators
  # however it ends: an exit trap set in a function run as the last part of a background list
  # ("wanted X && scenario X ... &") would not run.
  sims=()
  trap 'kill "${sims[@]}" 2>/dev/null; wait' EXIT
  trap 'exit 1' TERM INT
  local devices=(-chardev socket,id=line,path="$share/line.sock" -serial chardev:line)
  # shellcheck disable=SC2086
  start_sim "$share/line" "$share/line.sock" $sim_options
  if [[ -n "$vanish" ]]; then
    start_sim "$share/vanish" "$share/vanish.sock" --rate 200
    devices+=(-chardev socket,id=vanish,path="$share/vanish.sock"
      -device pci-serial,chardev=vanish)
  fi
  printf '%s\n' "$root" "$build" >"$share/host-paths"
  cat >"$share/job" <<JOB
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime
export XDG_STATE_HOME=/tmp/state QT_QPA_PLATFORM=offscreen
export HTFLASH_BIN_DIR='$build/bin' HTFLASH_SOURCE_DIR='$root'
export HT_UART_LINE=/dev/ttyS1 HT_UART_SIM_DIR='$share/line' HT_UART_RATE=11520
mkdir -p /tmp/home /tmp/state && mkdir -m 700 /tmp/runtime
# Loopback, for ser2net in front of the UART. ser2net looks its address up as for a machine
# with IPv4 configured, and an address of loopback other than 127.0.0.1 makes it one.
ip link set lo up && ip addr add 127.0.0.2/8 dev lo
for tty in /sys/class/tty/ttyS*; do
  case "\$(readlink -f "\$tty/device")" in */pci0000*) export HT_UART_VANISH="/dev/\${tty##*/}" ;; esac
done
cd /tmp && exec '$build/tests/tst_uart' $functions
JOB
  local started
  started="$(now_ns)"
  boot_guest "$share" "$limit" "${devices[@]}"
  judge_guest "$share" "$limit" "$started"
)

# qmp SOCKET COMMAND-JSON: one command to QEMU's machine protocol; its answer on stdout.
qmp() {
  python3 - "$1" "$2" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
f = s.makefile("rw")
f.readline()  # the greeting
for command in ({"execute": "qmp_capabilities"}, json.loads(sys.argv[2])):
    f.write(json.dumps(command) + "\n")
    f.flush()
    while True:
        answer = json.loads(f.readline())
        if "return" in answer or "error" in answer:
            break
print(json.dumps(answer))
sys.exit(1 if "error" in answer else 0)
PY
}

# usb_scenario NAME TIME_LIMIT "SIM OPTIONS" "TEST FUNCTIONS": boots a guest whose only serial
# port besides its console is QEMU's FT232 (usb-serial on an xHCI controller, the guest's
# ftdi_sio driver), whose far end is a simulator with SIM OPTIONS, and runs TEST FUNCTIONS of
# tst_uart there. The console's UART is never chosen as a COM port, so the utility chooses
# the adapter by itself: no HTFLASH_COMn, no settings, no udev. The tests ask the host to pull
# the adapter or plug it in again by leaving "pull" or "plug" in the share; the host does so
# through QMP (device_del, device_add on the same xHCI port, so the adapter comes back at the
# same place) and answers with "pulled" or "plugged".
usb_scenario() (
  local name="$1" limit="$2" sim_options="$3" functions="$4"
  local share="$work/$name"
  mkdir -p "$share"
  # A subshell of its own (the body's parentheses): its exit ends its simulators however it
  # ends, also when it runs as the last part of a background list.
  sims=()
  trap 'kill "${sims[@]}" 2>/dev/null; wait' EXIT
  trap 'exit 1' TERM INT
  # shellcheck disable=SC2086
  start_sim "$share/usb" "$share/usb.sock" $sim_options
  local adapter='"driver": "usb-serial", "id": "ftdi", "bus": "xhci.0", "port": "1", "chardev": "usb"'
  printf '%s\n' "$root" "$build" >"$share/host-paths"
  cat >"$share/job" <<JOB
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime
export XDG_STATE_HOME=/tmp/state XDG_CONFIG_HOME=/tmp/config QT_QPA_PLATFORM=offscreen
export HTFLASH_BIN_DIR='$build/bin' HTFLASH_SOURCE_DIR='$root'
export HT_UART_SIM_DIR='$share/usb' HT_UART_SHARE='$share'
mkdir -p /tmp/home /tmp/state /tmp/config && mkdir -m 700 /tmp/runtime
for i in \$(seq 100); do [ -e /dev/ttyUSB0 ] && break; sleep 0.1; done
[ -e /dev/ttyUSB0 ] || echo "uart guest: no /dev/ttyUSB0"
cd /tmp && exec '$build/tests/tst_uart' $functions
JOB
  (
    # The host's side of the tests' requests, for as long as the guest runs.
    while [[ ! -f "$share/qemu-done" ]]; do
      if [[ -f "$share/pull" ]]; then
        rm -f "$share/pull"
        qmp "$share/qmp.sock" '{"execute": "device_del", "arguments": {"id": "ftdi"}}' \
          >>"$share/qmp.txt" 2>&1
        date +%s.%N >"$share/pulled"
      fi
      if [[ -f "$share/plug" ]]; then
        rm -f "$share/plug"
        qmp "$share/qmp.sock" "{\"execute\": \"device_add\", \"arguments\": {$adapter}}" \
          >>"$share/qmp.txt" 2>&1
        date +%s.%N >"$share/plugged"
      fi
      sleep 0.05
    done
  ) &
  local watcher=$!
  local started
  started="$(now_ns)"
  boot_guest "$share" "$limit" -qmp unix:"$share/qmp.sock",server=on,wait=off \
    -device qemu-xhci,id=xhci -chardev socket,id=usb,path="$share/usb.sock" \
    -device usb-serial,id=ftdi,bus=xhci.0,port=1,chardev=usb
  touch "$share/qemu-done"
  wait "$watcher" 2>/dev/null || true
  judge_guest "$share" "$limit" "$started"
)

# acm_scenario NAME TIME_LIMIT "SIM OPTIONS" "TEST FUNCTIONS": boots a guest with no serial
# port besides its console, where tests/uart/gadget.sh makes a USB modem of the kernel's dummy
# USB controller: the guest's cdc_acm driver gives /dev/ttyACM0, and a simulator with SIM
# OPTIONS plays the modem on the gadget's /dev/ttyGS0 in the guest; runs TEST FUNCTIONS of
# tst_uart there. The utility finds the modem by itself: no HTFLASH_COMn, no settings, no udev.
# The tests pull the modem by unbinding the gadget from its controller and plug it in again by
# binding it.
acm_scenario() (
  local name="$1" limit="$2" sim_options="$3" functions="$4"
  local share="$work/$name" rate
  rate="$(sed -n 's/.*--rate \([0-9]*\).*/\1/p' <<<"$sim_options")"
  mkdir -p "$share"
  printf '%s\n' "$root" "$build" >"$share/host-paths"
  cat >"$share/job" <<JOB
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime
export XDG_STATE_HOME=/tmp/state XDG_CONFIG_HOME=/tmp/config QT_QPA_PLATFORM=offscreen
export HTFLASH_BIN_DIR='$build/bin' HTFLASH_SOURCE_DIR='$root'
# The simulator writes its transcript and saved upload as each byte comes: into the guest's
# own memory, not through the share; they are copied there at the end.
export HT_UART_SIM_DIR=/tmp/acm HT_UART_RATE='$rate'
export HT_UART_GADGET=/sys/kernel/config/usb_gadget/htmodem HT_UART_UDC=dummy_udc.0
export HT_UART_USB_ID=1d6b:0104 HT_UART_USB_MANUFACTURER='Halvern Tarrow'
export HT_UART_USB_PRODUCT='Strato 56K USB Modem' HT_UART_USB_SERIAL='HT56U0412'
mkdir -p /tmp/home /tmp/state /tmp/config && mkdir -m 700 /tmp/runtime
sh '$root/tests/uart/gadget.sh' up /tmp/acm $sim_options || exit 1
cd /tmp && '$build/tests/tst_uart' $functions
status=\$?
cp -r /tmp/acm '$share/'
exit \$status
JOB
  local started
  started="$(now_ns)"
  boot_guest "$share" "$limit"
  judge_guest "$share" "$limit" "$started"
)

echo "== uart: guest kernel $package, QEMU $("$qemu" --version | head -1 | awk '{print $4}')"
started="$(now_ns)"
# HT_UART_SCENARIOS picks some of them (default: all); HT_UART_REPEAT_UPLOAD="2 3" runs the
# upload scenario again beside them as upload2 and upload3, to try it under load.
scenarios="${HT_UART_SCENARIOS:-line upload flash ft232 ft232pull cdcacm cdcacmpull}"
wanted() { [[ " $scenarios " == *" $1 "* ]]; }
# The scenarios spend most of their time waiting for the paced line, so they run side by side,
# in two waves.
# The line's modem stops reading for 1.5 s after ATZ, and for good 20000 bytes into an upload:
# the tests that use these come last on their line, in this order.
wanted line && scenario line 400 "--rate 11520 --stall-on ATZ --stall-for 1500 --stall-after 20000" \
  "link_opens_the_uart_at_115200_8n1_with_rts_cts \
  port_is_held_against_a_second_opener user_outside_the_device_group_is_refused_with_the_hint \
  output_buffer_counts_the_kernel_queue_until_the_line_took_every_byte \
  closing_waits_for_a_line_held_for_a_moment closing_gives_up_on_a_slow_line_within_its_bound \
  failed_upload_leaves_nothing_queued_for_the_next_command \
  vanished_device_ends_the_upload_and_the_port" vanish &
wanted upload && scenario upload 300 "--state boot --rate 11520" \
  "main_image_upload_is_paced_by_the_line_and_ends_after_it" &
# The flash on the UART, then the same UART behind ser2net in the guest, timed against it.
wanted flash && scenario flash 600 "--rate 11520" "demo_release_flashes_through_to_complete \
  demo_release_flashes_through_ser2net_on_the_uart" &
for extra in ${HT_UART_REPEAT_UPLOAD:-}; do
  scenario "upload$extra" 300 "--state boot --rate 11520" \
    "main_image_upload_is_paced_by_the_line_and_ends_after_it" &
done
# The adapter's guests boot once the UART's have ended: five guests booting at once beside the
# normal tests starve those tests' modem dialogues of the processor on a two-core machine.
wait
# The FT232: unpaced where only the bytes count; paced where the adapter is pulled in the
# middle of an upload, so that there is a middle to pull it in.
wanted ft232 && usb_scenario ft232 500 "" "demo_release_flashes_on_a_pseudo_terminal_for_reference \
  adapter_is_found_without_settings_and_flashed" &
wanted ft232pull && usb_scenario ft232pull 500 "--rate 46080" \
  "pulled_adapter_ends_the_flash_and_start_over_flashes_it_again" &
# The USB modem: paced as a 115200 bit/s line where its flash is timed against a
# pseudo-terminal's; faster where it is pulled in the middle of its main image.
wanted cdcacm && acm_scenario cdcacm 700 "--rate 11520" \
  "demo_release_flashes_on_a_pseudo_terminal_for_reference \
  usb_modem_is_found_without_settings_and_flashed \
  usb_strings_reach_the_port_listing_and_the_depot_report" &
wanted cdcacmpull && acm_scenario cdcacmpull 500 "--rate 46080" \
  "pulled_usb_modem_ends_the_flash_and_is_finished_after_it_comes_back" &
wait
# Each scenario has ended its simulators and its QEMU: anything of them still running is a
# fault of the harness itself.
leftover=0
prove_nothing_left || leftover=1

status=0
for name in $scenarios ${HT_UART_REPEAT_UPLOAD:+$(printf 'upload%s ' $HT_UART_REPEAT_UPLOAD)}; do
  echo "== uart: scenario $name: $(cat "$work/$name/result" 2>/dev/null || echo "no result"), $(cat "$work/$name/timing" 2>/dev/null)"
  grep -v '^\[ *[0-9.]*\]' "$work/$name/console.txt" 2>/dev/null | tr -d '\r' | sed "s/^/   $name | /" || true
  if [[ "$(cat "$work/$name/result" 2>/dev/null)" != passed ]]; then
    status=1
    for sim in "$work/$name"/*/transcript.txt; do
      [[ -f "$sim" ]] || continue
      echo "   $name | the simulator's transcript ($(basename "$(dirname "$sim")")), last lines:"
      tail -5 "$sim" | sed "s/^/   $name |   /"
    done
  fi
done
echo "== uart: all scenarios in $(seconds_since "$started") s"
((leftover == 0)) || { status=1; fail "the scenarios left processes running (listed above)"; }
((status == 0)) || fail "see the scenarios above"
echo "== uart: all tests on the UART passed"
