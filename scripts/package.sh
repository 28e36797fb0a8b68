#!/usr/bin/env bash
# Makes the Debian package build/htflash_<version>_<architecture>.deb from a normal (not
# sanitized) build: installs what is missing, configures, builds what the package holds and
# runs CPack. Prints the package's path on its last line.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ht_install_missing_packages

# HT_BUILD_DIR picks another build directory than build/.
build="${HT_BUILD_DIR:-build}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"

# The package holds the programs as users run them: hardened, never a sanitized or fuzzing
# build.
generator=()
[[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DHT_SANITIZE=OFF -DHT_FUZZ=OFF -DHT_HARDEN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target ht_installed

rm -f "$build"/htflash_*.deb
(cd "$build" && cpack -G DEB -B "$build" >"$build/cpack.log" 2>&1) || {
  cat "$build/cpack.log" >&2
  exit 1
}
rm -rf "$build/_CPack_Packages"

shopt -s nullglob
packages=("$build"/htflash_*.deb)
if ((${#packages[@]} != 1)); then
  echo "package.sh: CPack made ${#packages[@]} packages, expected one; see $build/cpack.log" >&2
  exit 1
fi
# Dependencies come from the programs' libraries; a package without them would install and
# then fail to start.
if ! dpkg-deb -f "${packages[0]}" Depends | grep -q libqt6widgets6; then
  echo "package.sh: ${packages[0]} does not depend on Qt's libraries; see $build/cpack.log" >&2
  exit 1
fi
echo "${packages[0]}"
