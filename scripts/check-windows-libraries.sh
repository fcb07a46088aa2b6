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

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (Debian package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)"
    exit 77
  fi
done

prefix="$("$root/scripts/windows-deps.sh")"

# pkg-config's answers are cached in the build folder: a new prefix needs a new one.
if [ "$(cat "$out/prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -rf "$out/build"
  echo "$prefix" >"$out/prefix"
fi

start=$SECONDS
cmake -S "$root/tests/windows" -B "$out/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZEMTALLY_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
exe="$out/build/windows_libraries.exe"
say "built $exe in $((SECONDS - start)) s"

# Only DLLs every Windows has: a library left dynamic (zlib1.dll, libwinpthread-1.dll,
# libstdc++-6.dll...) would stop the exe on a desktop that lacks it.
imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r')"
say "imports: $(echo $imports)"
foreign="$(grep -viE '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|bcrypt|crypt32|winhttp|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$imports" || true)"
if [ -n "$foreign" ]; then
  say "FAILED: imports DLLs that are not part of Windows: $(echo $foreign)"
  exit 1
fi

wine=""
for cand in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$cand" >/dev/null; then wine="$(command -v "$cand")"; break; fi
done
if [ -z "$wine" ]; then
  say "skipped the run: no Wine found (Debian package wine64); built and imports checked"
  exit 77
fi
wineserver=""
for cand in wineserver64 /usr/lib/wine/wineserver64 wineserver; do
  if command -v "$cand" >/dev/null; then wineserver="$(command -v "$cand")"; break; fi
done

# A new Wine prefix each run, gone afterwards; no display (nothing here opens a window), no
# Mono or Gecko install prompts.
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/zemtally-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY
run_start=$SECONDS
status=0
timeout 300 "$wine" "$exe" || status=$?
say "Wine run took $((SECONDS - run_start)) s, status $status"
exit "$status"
