#!/usr/bin/env bash
# Checks the Windows build's static libraries: makes their prefix (scripts/windows-deps.sh,
# quick once it exists), cross-builds tests/windows with cmake/mingw-w64-x86_64.cmake, checks
# that the exe imports system DLLs only, and runs it under Wine in a new Wine prefix.
#
#   scripts/check-windows-libraries.sh [OUT_DIR]      (default: build/windows-libraries)
#
# Exit status 0 when everything passed, 77 when the mingw-w64 compiler or Wine is missing
# (ctest reports that as skipped; without Wine the exe is still built and its imports
# checked), anything else on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/windows-libraries}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
say() { echo "check-windows-libraries: $*"; }

. "$root/scripts/windows-check-lib.sh"
need_mingw

start=$SECONDS
build_check_project "$root/tests/windows" "$out"
exe="$out/build/windows_libraries.exe"
say "built $exe in $((SECONDS - start)) s"

only_windows_dlls "$exe"
say "imports: $windows_dlls"

find_wine
if [ -z "$wine" ]; then
  say "skipped the run: no Wine found (Debian package wine64); built and imports checked"
  exit 77
fi

# No display: nothing here opens a window.
new_wine_prefix
unset DISPLAY WAYLAND_DISPLAY
run_start=$SECONDS
status=0
timeout 300 "$wine" "$exe" || status=$?
say "Wine run took $((SECONDS - run_start)) s, status $status"
exit "$status"
