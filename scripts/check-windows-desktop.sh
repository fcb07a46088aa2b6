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

. "$root/scripts/windows-check-lib.sh"
need_mingw
find_wine or-skip
for tool in Xvfb xdotool xwd trayer setxkbmap; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (run scripts/setup.sh)"
    exit 77
  fi
done

build_check_project "$root/tests/windows/desktop" "$out"
exe="$out/build/desktop_check.exe"

only_windows_dlls "$exe"

# A new Wine prefix each run, gone afterwards; no Mono or Gecko install prompts. The driver
# starts its own X server.
new_wine_prefix
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY ZEMTALLY_ICON
mkdir -p "$shots"
timeout 900 python3 "$root/tests/windows/desktop/check_desktop.py" "$wine" "$wineserver" "$exe" "$shots"
