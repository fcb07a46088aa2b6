#!/usr/bin/env bash
# The Windows build beside the Linux build's, on the same desktop: what a tick asks of the
# desktop (idle time, focused window), the screen grab and the capture. One Xvfb display of
# SIZE, a Wine virtual desktop of the same size filling it with Notepad focused, then
# bench/desktop_timing.cpp built for Windows (run under Wine) and for Linux (the X11 provider,
# whose tools see that same Wine desktop). Prints one JSON line per build, then the sizes of
# the agent's exe and of its MSI (scripts/build-windows.sh, scripts/package-windows.sh).
#
#   bench/windows.sh [REPS] [SIZE]      (defaults: 15, 1920x1080)
#
# The Linux build goes to $ZEMTALLY_BUILD_DIR (default ./build-release, as scripts/bench.sh),
# the Windows one to its bench/windows folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
reps="${1:-15}"
size="${2:-1920x1080}"
build="${ZEMTALLY_BUILD_DIR:-$root/build-release}"
out="$build/bench/windows"
say() { echo "bench/windows: $*" >&2; }

cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
command -v "$cxx" >/dev/null || { say "$cxx not found (run scripts/setup.sh)"; exit 1; }
command -v Xvfb >/dev/null || { say "Xvfb not found (run scripts/setup.sh)"; exit 1; }
. "$root/scripts/windows-check-lib.sh"
find_wine
[ -n "$wine" ] || { say "no Wine found (Debian package wine64)"; exit 1; }

# Linux: the project's own optimised build of the one target.
ZEMTALLY_BUILD_DIR="$build" ZEMTALLY_BUILD_TARGET=desktop_timing \
  "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DZEMTALLY_BUILD_TESTS=ON >/dev/null
linux_exe="$build/bench/desktop_timing"
ZEMTALLY_BUILD_DIR="$build" ZEMTALLY_BUILD_TARGET=zemtally-agent \
  "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DZEMTALLY_BUILD_TESTS=ON >/dev/null

# Windows: the same sources with the same optimisation, libjpeg from the static prefix.
prefix="$("$root/scripts/windows-deps.sh")"
mkdir -p "$out"
win_exe="$out/desktop_timing.exe"
objects=()
for src in src/platform/backend.cpp src/platform/windows/win32.cpp src/platform/windows/win32_api.cpp \
  src/platform/screenshot.cpp src/capture/image.cpp src/capture/resample.cpp bench/desktop_timing.cpp; do
  obj="$out/$(basename "${src%.cpp}").o"
  level=-O2
  case "$src" in src/capture/image.cpp | src/capture/resample.cpp) level=-O3 ;; esac
  "$cxx" -std=c++20 "$level" -DNDEBUG -I"$root/src" -isystem "$prefix/include" -c "$root/$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" -static -o "$win_exe" "${objects[@]}" "$prefix/lib/libjpeg.a" -luser32 -lgdi32 -lkernel32

xvfb_pid=""
export WINEPREFIX="$out/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
rm -f "$out/xvfb.display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$out/xvfb.display" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$out/xvfb.display" ] && break
  sleep 0.1
done
[ -s "$out/xvfb.display" ] || { say "Xvfb did not start"; cat "$out/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$out/xvfb.display")"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE

"$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
"$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$size" /f >/dev/null
# The desktop the prefix was made with stays while its server runs.
if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
"$wine" notepad >/dev/null 2>&1 &
# Notepad and the desktop need a moment to be drawn.
sleep 3
"$wine" "$win_exe" "$reps"
"$linux_exe" "$reps"

agent_exe="$("$root/scripts/build-windows.sh")"
msi="$(ZEMTALLY_PACKAGE_DIR="$out" "$root/scripts/package-windows.sh" "$agent_exe")"
echo "{\"agent_exe_bytes\": $(stat -c %s "$agent_exe"), \"msi_bytes\": $(stat -c %s "$msi"), \"linux_agent_bytes\": $(stat -c %s "$build/src/zemtally-agent")}"
