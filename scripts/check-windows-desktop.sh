#!/usr/bin/env bash
# Checks the Win32 desktop (tray icon and menu, sign-in dialog, notices): cross-builds
# tests/windows/desktop (the surfaces with a check program) against the static prefix of
# scripts/windows-deps.sh, checks that the exe imports system DLLs only, and drives it under
# Wine on Xvfb as an employee would (xdotool), in Wine's virtual desktop and docked in trayer,
# against the stand-in server (tests/windows/desktop/check_desktop.py).
#
#   scripts/check-windows-desktop.sh OUT_DIR [SHOTS_DIR]
#
# SHOTS_DIR (default OUT_DIR/shots) receives screenshots of the dialog, the menu and the
# notices at 96 and 120 dpi. Exit status 0 when everything passed, 77 when the mingw-w64
# compiler, Wine, Xvfb, xdotool or trayer is missing (ctest reports that as skipped), anything
# else on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: check-windows-desktop.sh OUT_DIR [SHOTS_DIR]}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
shots="${2:-$out/shots}"
say() { echo "check-windows-desktop: $*"; }

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (Debian package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)"
    exit 77
  fi
done
wine=""
for cand in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$cand" >/dev/null; then wine="$(command -v "$cand")"; break; fi
done
if [ -z "$wine" ]; then
  say "skipped: no Wine found (Debian package wine64)"
  exit 77
fi
wineserver=""
for cand in wineserver64 /usr/lib/wine/wineserver64 wineserver; do
  if command -v "$cand" >/dev/null; then wineserver="$(command -v "$cand")"; break; fi
done
for tool in Xvfb xdotool xwd trayer setxkbmap; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (run scripts/setup.sh)"
    exit 77
  fi
done

prefix="$("$root/scripts/windows-deps.sh")"
if [ "$(cat "$out/prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -rf "$out/build"
  echo "$prefix" >"$out/prefix"
fi
cmake -S "$root/tests/windows/desktop" -B "$out/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZEMTALLY_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
exe="$out/build/desktop_check.exe"

imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r')"
foreign="$(grep -viE '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|bcrypt|crypt32|winhttp|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$imports" || true)"
if [ -n "$foreign" ]; then
  say "FAILED: imports DLLs that are not part of Windows: $(echo $foreign)"
  exit 1
fi

# A new Wine prefix each run, gone afterwards; no Mono or Gecko install prompts. The driver
# starts its own X server.
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/zemtally-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY ZEMTALLY_ICON
mkdir -p "$shots"
timeout 900 python3 "$root/tests/windows/desktop/check_desktop.py" "$wine" "$wineserver" "$exe" "$shots"
