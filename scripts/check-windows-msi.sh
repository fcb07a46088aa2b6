#!/usr/bin/env bash
# Checks the Windows installer: builds the MSI (scripts/package-windows.sh) and installs,
# starts and removes it with Wine's msiexec in a new Wine prefix
# (tests/windows/msi/check_msi.py): per user and machine-wide, a simulated login (wineboot)
# starting the agent from the Run value, an upgrade, an uninstall that keeps the employee's data;
# LINUX_AGENT (this build's agent) reads the machine defaults file that the install wrote.
#
#   scripts/check-windows-msi.sh OUT_DIR LINUX_AGENT [EXE | build]
#
# Without EXE (or $ZEMTALLY_WINDOWS_EXE) a small stand-in exe is built that only records how it
# was started. With the agent's real exe, the agent started by the simulated login must also send
# a span with notepad's title to the stand-in server (Xvfb and a Wine virtual desktop).
#
# Exit status 0 when everything passed, 77 when wixl, msitools, the mingw-w64 compiler or Wine is
# missing (ctest reports that as skipped), anything else on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: check-windows-msi.sh OUT_DIR LINUX_AGENT [EXE]"
out="${1:?$usage}"
linux_agent="${2:?$usage}"
exe="${3:-${ZEMTALLY_WINDOWS_EXE:-}}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
say() { echo "check-windows-msi: $*"; }

for tool in wixl msibuild msiinfo; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (Debian packages wixl and msitools; run scripts/setup.sh)"
    exit 77
  fi
done
. "$root/scripts/windows-check-lib.sh"
find_wine or-skip

# "build": the agent's exe from scripts/build-windows.sh (its build folder reused).
if [ "$exe" = build ]; then
  need_mingw
  exe="$("$root/scripts/build-windows.sh")"
fi
mode=agent
if [ -z "$exe" ]; then
  mode=marker
  need_mingw
  exe="$out/zemtally-agent.exe"
  x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -municode -mwindows -static \
    -o "$exe" "$root/tests/windows/msi/started_marker.cpp" -lshell32
elif [ ! -f "$exe" ]; then
  say "FAILED: no such exe: $exe"
  exit 1
else
  if ! command -v Xvfb >/dev/null; then
    say "skipped: Xvfb not found (Debian package xvfb; run scripts/setup.sh)"
    exit 77
  fi
fi

# The release's MSI, and one of a later version for the upgrade.
version="$(sed -n 's/^project(zemtally-agent VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
msi="$(ZEMTALLY_PACKAGE_DIR="$out" "$root/scripts/package-windows.sh" "$exe")"
later="$(ZEMTALLY_PACKAGE_DIR="$out/later" ZEMTALLY_MSI_VERSION="${version%.*}.$((${version##*.} + 1))" \
  "$root/scripts/package-windows.sh" "$exe")"
say "built $msi ($(stat -c %s "$msi") bytes)"

unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
timeout 900 python3 "$root/tests/windows/msi/check_msi.py" --wine "$wine" --wineserver "$wineserver" \
  --msi "$msi" --later "$later" --exe "$exe" --mode "$mode" --linux-agent "$linux_agent" \
  --wxs "$root/packaging/windows/zemtally-agent.wxs"
