#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh made, installs it as a user would
# (apt-get install ./build/htflash_<version>_<architecture>.deb, with its dependencies), and
# tries the installed system:
#   - lintian (pedantic, with its informational remarks) finds nothing that the package's
#     overrides do not explain with a reason;
#   - the package's version is its changelog's newest entry and its metadata's release;
#   - every program is hardened (hardening-check); htflash is installed byte for byte as built
#     (its firmware release intact), the other programs stripped;
#   - the installed htflash, headless, detects the installed htmodemsim on COM1 and offers it
#     for flashing, and writes its support log (private directory and file, lines with times);
#   - the installed htpack builds a flash utility without --base (from the stripped bare
#     program in libexec) that htpack info accepts, and that flashes the installed htmodemsim;
#   - the desktop entry, the AppStream metadata and the manual pages are clean.
# Needs root (or sudo). Removes the package again unless it was installed before. Exits non-zero
# unless every check ran and passed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
build="${HT_BUILD_DIR:-build}"
build="$(cd "$build" && pwd)"
started=$SECONDS

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}

shopt -s nullglob
packages=("$build"/htflash_*.deb)
((${#packages[@]} == 1)) || fail "expected one package in $build, found ${#packages[@]} (run scripts/package.sh)"
package="${packages[0]}"
demo_inputs="$build/tools/demo-payload/demo"
[[ -f "$demo_inputs/STM0407.HEX" && -f "$demo_inputs/WARNING.WAV" ]] ||
  fail "the demo release's inputs are missing in $demo_inputs"

sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || fail "installing the package needs root or sudo"
  sudo=(sudo)
fi

work="$(mktemp -d)"
sim_pid=""
flash_pid=""
lintian_pid=""
installed_before=0
if [[ "$(dpkg-query -W -f='${db:Status-Status}' htflash 2>/dev/null)" == installed ]]; then
  installed_before=1
fi
cleanup() {
  local pid
  for pid in "$flash_pid" "$sim_pid" "$lintian_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if ((installed_before == 0)); then
    "${sudo[@]}" "${HT_APT_GET[@]}" purge -y -q htflash >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package checker takes a while and the tries below mostly wait for the modem: it runs
# beside them and is heard at the end. Every remark counts, down to the informational and the
# pedantic ones; the overrides file says why each one it silences is right as it is. The
# overridden remarks are shown with their reasons ("N:" lines, then "O:").
lintian --pedantic --display-info --show-overrides "$package" >"$work/lintian.txt" \
  2>"$work/lintian-errors.txt" &
lintian_pid=$!

echo "== installing $(basename "$package")"
"${sudo[@]}" "${HT_APT_GET[@]}" install -y -q --reinstall "$package" \
  >"$work/apt.txt" 2>&1 || { cat "$work/apt.txt" >&2; fail "apt-get could not install the package"; }
[[ "$(dpkg-query -W -f='${Version}' htflash)" == "$(dpkg-deb -f "$package" Version)" ]] ||
  fail "the installed version is not the package's"

bindir=/usr/bin
for program in htflash htpack htmodemsim htcapture; do
  [[ -x "$bindir/$program" ]] || fail "$bindir/$program is not installed"
done
[[ -x /usr/libexec/htflash/htflash-bare ]] || fail "the bare program is not in /usr/libexec/htflash"
cmp -s "$bindir/htflash" "$build/bin/htflash" ||
  fail "the installed htflash differs from $build/bin/htflash (stripped?)"
for program in "$bindir/htpack" "$bindir/htmodemsim" "$bindir/htcapture" \
  /usr/libexec/htflash/htflash-bare; do
  sections="$(readelf -S -W "$program")" || fail "readelf cannot read $program"
  [[ "$sections" != *" .symtab "* ]] || fail "$program is not stripped"
done

# Every check, control-flow protection included: the programs are built as current
# distributions build theirs (cmake/Hardening.cmake).
hardening-check "$bindir/htflash" "$bindir/htpack" "$bindir/htmodemsim" \
  "$bindir/htcapture" /usr/libexec/htflash/htflash-bare >"$work/hardening.txt" 2>&1 || {
  cat "$work/hardening.txt" >&2
  fail "hardening-check"
}
echo "== every program is hardened; htflash is whole, the others are stripped"

version="$(dpkg-deb -f "$package" Version)"
gzip -dc /usr/share/doc/htflash/changelog.gz >"$work/changelog"
changelog_version="$(dpkg-parsechangelog -l "$work/changelog" -S Version)"
[[ "$changelog_version" == "$version" ]] ||
  fail "the changelog's newest entry is for $changelog_version, the package is $version"
grep -qF "<release version=\"$version\"" /usr/share/metainfo/*.metainfo.xml ||
  fail "the metadata has no release $version"
echo "== version $version in the package, its changelog and its metadata"

# ---- A detection with the installed programs, headless, in a private environment.
mkdir -m 700 "$work/c" "$work/runtime"
mkdir "$work/state" "$work/config" "$work/cache" "$work/data" "$work/cwd"
"$bindir/htmodemsim" --link "$work/com1" >"$work/sim.txt" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
  [[ -e "$work/com1" ]] && break
  sleep 0.1
done
[[ -e "$work/com1" ]] || { cat "$work/sim.txt" >&2; fail "the installed htmodemsim did not come up"; }

ready_line="Press the FLASH! button to begin flashing the currently selected modem."
(
  cd "$work/cwd"
  exec env QT_QPA_PLATFORM=offscreen \
    XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
    HTFLASH_DRIVE_C="$work/c" HTFLASH_COM1="$work/com1" HTFLASH_COM2="$work/none2" \
    HTFLASH_COM3="$work/none3" HTFLASH_COM4="$work/none4" "$bindir/htflash"
) 2>"$work/log.txt" &
flash_pid=$!
deadline=$((SECONDS + 60))
until grep -qxF "$ready_line" "$work/log.txt"; do
  if ((SECONDS >= deadline)) || ! kill -0 "$flash_pid" 2>/dev/null; then
    cat "$work/log.txt" >&2
    fail "the installed htflash did not offer the simulated modem for flashing"
  fi
  sleep 0.2
done
kill "$flash_pid"
wait "$flash_pid" 2>/dev/null || true
flash_pid=""
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
grep -qxF "Device present on COM1." "$work/log.txt" || {
  cat "$work/log.txt" >&2
  fail "COM1 was not detected"
}
echo "== the installed htflash detected the installed htmodemsim on COM1"

support_log="$(sed -n "s/^htflash: this run's support log: //p" "$work/log.txt")"
[[ -n "$support_log" ]] || fail "htflash did not name its support log on standard error"
[[ "$(dirname "$support_log")" == "$work/state/htflash" ]] ||
  fail "the support log $support_log is not under \$XDG_STATE_HOME/htflash"
[[ "$(stat -c %a "$work/state/htflash")" == 700 ]] || fail "the support log's directory is not 0700"
[[ "$(stat -c %a "$support_log")" == 600 ]] || fail "the support log is not 0600"
grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9:]+) ${ready_line}\$" "$support_log" ||
  fail "the support log lacks the detection's lines with their times"
echo "== support log: $(wc -l <"$support_log") lines with times, private"

# ---- htpack build without --base takes the installed bare program.
"$bindir/htpack" build --out "$work/made" --main "$demo_inputs/STM0407.HEX" \
  --sound "$demo_inputs/WARNING.WAV" --ati3 "Strato 56K" --main-model STM-4.07 \
  --countries 4,16 >"$work/htpack.txt" 2>&1 || {
  cat "$work/htpack.txt" >&2
  fail "the installed htpack build without --base failed"
}
"$bindir/htpack" info "$work/made" >"$work/info.txt" 2>&1 || {
  cat "$work/info.txt" >&2
  fail "htpack info does not accept what the installed htpack built"
}
echo "== the installed htpack built a flash utility without --base; htpack info accepts it"

# ---- What htpack appended to the stripped bare program checks its release and flashes.
"$bindir/htmodemsim" --link "$work/flash-port" >"$work/sim.txt" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
  [[ -e "$work/flash-port" ]] && break
  sleep 0.1
done
[[ -e "$work/flash-port" ]] || {
  cat "$work/sim.txt" >&2
  fail "the installed htmodemsim did not come up"
}
(
  cd "$work/cwd"
  exec env XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
    HTFLASH_DRIVE_C="$work/c" timeout 180 "$work/made" --batch --port "$work/flash-port"
) >"$work/batch.txt" 2>&1 || {
  cat "$work/batch.txt" >&2
  fail "the flash utility built on the stripped bare program did not flash the simulated modem"
}
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
grep -qF ": result: verified:" "$work/batch.txt" || {
  cat "$work/batch.txt" >&2
  fail "the flash with the utility built on the stripped bare program was not verified"
}
echo "== the utility built on the stripped bare program flashed the installed htmodemsim"

# ---- The desktop's files and the manual pages, as installed.
desktop_files=()
metainfo_files=()
man_pages=()
while IFS= read -r path; do
  case "$path" in
    /usr/share/applications/*.desktop) desktop_files+=("$path") ;;
    /usr/share/metainfo/*.metainfo.xml) metainfo_files+=("$path") ;;
    /usr/share/man/man1/*) [[ -f "$path" ]] && man_pages+=("$path") ;;
  esac
done < <(dpkg -L htflash)
((${#desktop_files[@]} == 1 && ${#metainfo_files[@]} == 1)) ||
  fail "the package holds ${#desktop_files[@]} desktop entries and ${#metainfo_files[@]} metainfo files"
desktop-file-validate "${desktop_files[0]}" || fail "desktop-file-validate"
appstreamcli validate --no-net "${metainfo_files[0]}" >"$work/appstream.txt" 2>&1 || {
  cat "$work/appstream.txt" >&2
  fail "appstreamcli validate"
}
for program in htflash htpack htmodemsim htcapture; do
  [[ " ${man_pages[*]} " == *" /usr/share/man/man1/$program.1.gz "* ]] ||
    fail "the package has no manual page for $program"
done
for page in "${man_pages[@]}"; do
  warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)" ||
    fail "man could not render $page"
  [[ -z "$warnings" ]] || fail "man warns about $page: $warnings"
done
echo "== desktop entry, metainfo and ${#man_pages[@]} manual pages are clean"

# ---- The package checker's verdict.
lintian_status=0
wait "$lintian_pid" || lintian_status=$?
lintian_pid=""
# Lintian's only note on standard error when run by root, as here, is that it was run by root.
grep -vxF "running with root privileges is not recommended!" "$work/lintian-errors.txt" \
  >"$work/lintian-other.txt" || true
cat "$work/lintian.txt"
# Exit status 2 says that a remark was made, which an overridden error also counts as; what
# stands is told by the remarks not overridden ("E:", "W:", "I:", "P:", "X:"). Status 1 is a
# failure of lintian itself.
if ((lintian_status != 0 && lintian_status != 2)) || [[ -s "$work/lintian-other.txt" ]] ||
  grep -q '^[EWIPX]: ' "$work/lintian.txt"; then
  cat "$work/lintian-other.txt" >&2
  fail "lintian (exit status $lintian_status)"
fi
# An override without a reason silences a remark without saying why.
awk '/^O: / && previous !~ /^N: / { bad = 1 } { previous = $0 } END { exit bad }' \
  "$work/lintian.txt" || fail "lintian: an override without its reason"
echo "== lintian: nothing but overrides with their reasons"

echo "== package test passed in $((SECONDS - started)) s"
