# Sourced by the scripts that build, test or install: installs the Debian packages the build, the
# tests and the demo need, asking apt only for those that are missing.

HT_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev qt6-serialport-dev qt6-multimedia-dev
  libgl1-mesa-dev xvfb xauth xdotool x11-apps imagemagick valgrind)
# The images' SHA-256 comes from libcrypto (its runtime library is a dependency of the package).
HT_PACKAGES+=(libssl-dev)
# Both D-Bus buses (ModemManager on the system bus, the desktop's progress on the session bus)
# are spoken through libsystemd's sd-bus (its runtime library is a dependency of the package).
HT_PACKAGES+=(libsystemd-dev)
# The command-line tests render the manual pages.
HT_PACKAGES+=(man-db groff-base)
# The tests on a real UART boot a virtual machine (tests/uart/run.sh).
HT_PACKAGES+=(qemu-system-x86 busybox-static cpio)
# Its USB serial adapter is pulled and plugged through QEMU's QMP socket.
HT_PACKAGES+=(python3)
# The tests and the benchmark of modems behind a network serial server run ser2net themselves,
# on free ports of loopback with a private configuration (see ht_quiet_ser2net below).
HT_PACKAGES+=(ser2net)

# Another package operation (a desktop's automatic updates) may hold the package manager's locks
# for minutes: every install here waits for them, up to this many seconds, instead of failing at
# once.
HT_APT_LOCK_WAIT=300
HT_APT_GET=(env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$HT_APT_LOCK_WAIT")

# ht_apt_update [PREFIX...]: apt-get update, run under PREFIX (sudo, or nothing). The lock of the
# package lists is not covered by the wait above, so the update is tried again while another
# operation holds that lock, up to the same bound.
ht_apt_update() {
  local deadline=$((SECONDS + HT_APT_LOCK_WAIT)) output
  # In English, to tell a lock held by another process from one that may not be opened at all.
  while ! output="$("$@" env LC_ALL=C "${HT_APT_GET[@]}" update 2>&1)"; do
    if [[ "$output" != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    echo "Waiting for another package operation to release the package lists..." >&2
    sleep 5
  done
  printf '%s\n' "$output"
}

ht_install_missing_packages() {
  local missing=() package
  for package in "${HT_PACKAGES[@]}"; do
    if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]]; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} == 0)) && return 0

  echo "Installing: ${missing[*]}"
  local sudo=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "Missing packages (${missing[*]}), and neither root nor sudo is available." >&2
      return 1
    fi
    sudo=(sudo)
  fi
  ht_apt_update "${sudo[@]}" &&
    "${sudo[@]}" "${HT_APT_GET[@]}" install -y --no-install-recommends "${missing[@]}" &&
    ht_quiet_ser2net "${missing[@]}"
}

# ht_quiet_ser2net PACKAGE...: when ser2net was among the packages just installed, its system
# service (which the package enables, serving the example ports of /etc/ser2net.yaml) is
# stopped and disabled again: nothing here needs it, and it would hold ports of this machine.
# A ser2net that was there before is left as its owner set it up.
ht_quiet_ser2net() {
  [[ " $* " == *" ser2net "* ]] || return 0
  command -v systemctl >/dev/null && [[ -d /run/systemd/system ]] || return 0
  local sudo=()
  if ((EUID != 0)); then sudo=(sudo); fi
  "${sudo[@]}" systemctl disable --now ser2net.service >/dev/null 2>&1 || true
}

# The icon files (QSvgGenerator), the Debian package (dpkg-shlibdeps, file) and the checks of the
# installed system: desktop entry, AppStream metadata, manual pages, window class, global menu.
HT_PACKAGES+=(qt6-svg-dev dpkg-dev file desktop-file-utils appstream man-db x11-utils dbus-daemon)
# The window read as a screen reader reads it: the accessibility bus and a client of it.
HT_PACKAGES+=(at-spi2-core python3-pyatspi)
# The package test's checks of the Debian package: lintian, and hardening-check (devscripts).
HT_PACKAGES+=(lintian devscripts)
