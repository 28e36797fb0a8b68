#!/bin/sh
# In a guest of tests/uart/run.sh: makes a USB modem out of the kernel's dummy USB controller,
# whose device side and host side are joined inside the guest. A gadget with one ACM function
# (configfs, libcomposite and usb_f_acm) carries the USB descriptors' manufacturer, product and
# serial number that a modem would; its device side is /dev/ttyGS0, where a simulator plays the
# modem, and its host side /dev/ttyACM0 on the cdc_acm driver, as a USB modem plugged in.
#
#   gadget.sh up SIM_DIR [SIM OPTIONS...]
#
# The gadget lives at $HT_UART_GADGET and is bound to the controller $HT_UART_UDC, with the
# ids and strings of $HT_UART_USB_ID (VVVV:PPPP), $HT_UART_USB_MANUFACTURER,
# $HT_UART_USB_PRODUCT and $HT_UART_USB_SERIAL. The simulator (its transcript and saved upload
# in SIM_DIR) is started on /dev/ttyGS0 before the gadget is bound, so the modem is there when
# the host side sees it. Returns once /dev/ttyACM0 is there.
set -eu

[ "${1:-}" = up ] || { echo "usage: gadget.sh up SIM_DIR [SIM OPTIONS...]" >&2; exit 2; }
sim_dir="$2"
shift 2

config=/sys/kernel/config
grep -q " $config configfs " /proc/mounts || mount -t configfs configfs "$config"
# The USB monitor's files, where the tests read what the device took.
grep -q " /sys/kernel/debug debugfs " /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug
g="$HT_UART_GADGET"
mkdir "$g"
echo "0x${HT_UART_USB_ID%%:*}" >"$g/idVendor"
echo "0x${HT_UART_USB_ID##*:}" >"$g/idProduct"
echo 0x0200 >"$g/bcdUSB"
# One function with an interface association: the class of a composite device.
echo 0xEF >"$g/bDeviceClass"
echo 0x02 >"$g/bDeviceSubClass"
echo 0x01 >"$g/bDeviceProtocol"
mkdir "$g/strings/0x409"
printf '%s\n' "$HT_UART_USB_MANUFACTURER" >"$g/strings/0x409/manufacturer"
printf '%s\n' "$HT_UART_USB_PRODUCT" >"$g/strings/0x409/product"
printf '%s\n' "$HT_UART_USB_SERIAL" >"$g/strings/0x409/serialnumber"
mkdir "$g/configs/c.1"
echo 100 >"$g/configs/c.1/MaxPower"
mkdir "$g/functions/acm.usb0"
ln -s "$g/functions/acm.usb0" "$g/configs/c.1/"

for _ in $(seq 50); do [ -e /dev/ttyGS0 ] && break; sleep 0.1; done
mkdir -p "$sim_dir"
"$HTFLASH_BIN_DIR/htmodemsim" --device /dev/ttyGS0 --transcript "$sim_dir/transcript.txt" \
  --save-upload "$sim_dir/upload.hex" "$@" >"$sim_dir/stdout.txt" 2>"$sim_dir/stderr.txt" &
for _ in $(seq 100); do grep -q -- '-> serial device' "$sim_dir/stdout.txt" 2>/dev/null && break; sleep 0.1; done
grep -q -- '-> serial device' "$sim_dir/stdout.txt" || {
  echo "uart guest: htmodemsim did not come up on /dev/ttyGS0: $(cat "$sim_dir/stderr.txt")"
  exit 1
}

echo "$HT_UART_UDC" >"$g/UDC"
for _ in $(seq 100); do [ -e /dev/ttyACM0 ] && break; sleep 0.1; done
[ -e /dev/ttyACM0 ] || { echo "uart guest: the gadget gave no /dev/ttyACM0"; exit 1; }
