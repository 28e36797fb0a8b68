# Sourced by test.sh and demo.sh: installs the Debian packages the build, the tests and the
# demo need, asking apt only for those that are missing.

HT_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev qt6-serialport-dev qt6-multimedia-dev
  libgl1-mesa-dev xvfb xauth xdotool x11-apps imagemagick valgrind)
# The command-line tests render the manual pages.
HT_PACKAGES+=(man-db groff-base)
# The tests on a real UART boot a virtual machine (tests/uart/run.sh).
HT_PACKAGES+=(qemu-system-x86 busybox-static cpio)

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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      "${missing[@]}"
}

# The icon files (QSvgGenerator), the Debian package (dpkg-shlibdeps, file) and the checks of the
# installed system: desktop entry, AppStream metadata, manual pages, window class, global menu.
HT_PACKAGES+=(qt6-svg-dev dpkg-dev file desktop-file-utils appstream man-db x11-utils dbus-daemon)
# The window read as a screen reader reads it: the accessibility bus and a client of it.
HT_PACKAGES+=(at-spi2-core python3-pyatspi)
