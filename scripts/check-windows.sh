#!/usr/bin/env bash
# Cross-compiles the Windows backend, its real Win32 layer, the screenshot pipeline
# and their unit tests with mingw-w64, so the layer is checked against the real
# Windows headers, then runs the test executable under Wine when Wine is installed:
# once without a display, once more for the screen grab in a Wine virtual desktop of a
# known size on an Xvfb display of its own.
#
#   scripts/check-windows.sh [OUT_DIR]      (default: build/windows-check)
#
# Exit status 0 when everything passed, 77 when it compiled but Wine is missing
# (ctest reports that as skipped), anything else on failure.
# ZEMTALLY_WINE=0 stops after the compile.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/windows-check}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# The posix thread model: GoogleTest needs std::mutex, which the win32 model of
# GCC 12 lacks.
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null; then
  echo "check-windows: $cxx not found (Debian package g++-mingw-w64-x86-64; run scripts/setup.sh)" >&2
  exit 1
fi
gtest="${GTEST_SOURCE_DIR:-/usr/src/googletest/googletest}"
if [ ! -f "$gtest/src/gtest-all.cc" ]; then
  echo "check-windows: GoogleTest sources not found in $gtest (Debian package libgtest-dev)" >&2
  exit 1
fi

# libjpeg for the screenshot pipeline, from the static prefix of the Windows build.
prefix="$("$root/scripts/windows-deps.sh")"

flags=(-std=c++20 -O1 -Wall -Wextra -Werror -I"$root/src" -isystem "$prefix/include")

# The platform selection, the Windows backend with its Win32 layer and the screenshot
# pipeline it feeds.
sources=(src/platform/backend.cpp src/platform/windows/win32.cpp src/platform/windows/win32_api.cpp
  src/platform/screenshot.cpp src/capture/image.cpp src/capture/resample.cpp
  tests/unit/platform/windows/test_windows_backend.cpp)

start=$SECONDS
objects=()
for src in "${sources[@]}"; do
  obj="$out/$(basename "${src%.cpp}").o"
  "$cxx" "${flags[@]}" -isystem "$gtest/include" -c "$root/$src" -o "$obj"
  objects+=("$obj")
done

# GoogleTest itself changes only with its package: built once per output folder.
for part in gtest-all gtest_main; do
  if [ ! -f "$out/$part.o" ]; then
    "$cxx" -std=c++20 -O1 -isystem "$gtest/include" -I"$gtest" -c "$gtest/src/$part.cc" \
      -o "$out/$part.o.tmp"
    mv "$out/$part.o.tmp" "$out/$part.o"
  fi
  objects+=("$out/$part.o")
done

exe="$out/test_windows_backend.exe"
"$cxx" -static -o "$exe" "${objects[@]}" "$prefix/lib/libjpeg.a" -luser32 -lgdi32 -lkernel32
echo "check-windows: compiled $exe in $((SECONDS - start)) s"

if [ "${ZEMTALLY_WINE:-1}" = "0" ]; then
  exit 0
fi
wine=""
for cand in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$cand" >/dev/null; then wine="$(command -v "$cand")"; break; fi
done
if [ -z "$wine" ]; then
  echo "check-windows: no Wine found (Debian package wine64): compiled, not run"
  exit 77
fi
wineserver=""
for cand in wineserver64 /usr/lib/wine/wineserver64 wineserver; do
  if command -v "$cand" >/dev/null; then wineserver="$(command -v "$cand")"; break; fi
done

if ! command -v Xvfb >/dev/null; then
  echo "check-windows: Xvfb not found (Debian package xvfb; run scripts/setup.sh)" >&2
  exit 1
fi

# A prefix of our own, made on the first run; no display: the desktop window is
# then the foreground window. No Mono or Gecko install prompts.
export WINEPREFIX="$out/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY ZEMTALLY_TEST_DESKTOP
run_start=$SECONDS
status=0
timeout 300 "$wine" "$exe" || status=$?
# The prefix's server would linger a few seconds holding our output open.
if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
echo "check-windows: Wine run took $((SECONDS - run_start)) s, status $status"
if [ "$status" -ne 0 ]; then exit "$status"; fi

# The screen grab: a prefix of its own whose every program runs in a virtual desktop of
# this size, on a new Xvfb display.
desktop_size=1000x700
xvfb_pid=""
stop_desktop() {
  if [ -n "$wineserver" ]; then WINEPREFIX="$out/wine-desktop-prefix" "$wineserver" -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap stop_desktop EXIT
rm -f "$out/xvfb.display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/xvfb.display" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$out/xvfb.display" ] && break
  sleep 0.1
done
if [ ! -s "$out/xvfb.display" ]; then
  echo "check-windows: Xvfb did not start:" >&2
  cat "$out/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$out/xvfb.display")" WINEPREFIX="$out/wine-desktop-prefix"
run_start=$SECONDS
timeout 120 "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
timeout 60 "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop_size" /f >/dev/null
# The desktop the prefix was made with stays while its server runs.
if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
status=0
ZEMTALLY_TEST_DESKTOP="$desktop_size" timeout 300 "$wine" "$exe" --gtest_filter='WindowsCaptureLive.*' 2>&1 |
  tee "$out/desktop-run.log" || status=$?
if [ "$status" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$out/desktop-run.log"; then
  echo "check-windows: the screen grab was not tested in the Wine desktop (skipped above)" >&2
  status=1
fi
echo "check-windows: Wine run in a $desktop_size desktop took $((SECONDS - run_start)) s, status $status"
exit "$status"
