#!/usr/bin/env bash
# Builds zemtally-agent.exe for 64-bit Windows 10 and 11 on Debian: the static libraries of
# scripts/windows-deps.sh (built once, then cached), then the agent with mingw-w64 (posix
# threads), Release, statically linked, into build-windows/ ($ZEMTALLY_WINDOWS_BUILD_DIR
# overrides), with its console twin zemtally-agent.com beside it and both programs' symbols in
# .debug files. Prints the exe's path on stdout (progress on stderr). The programs import only
# DLLs of Windows itself; the build fails otherwise. Extra arguments go to cmake's configure
# step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZEMTALLY_WINDOWS_BUILD_DIR:-$root/build-windows}"
say() { echo "build-windows: $*" >&2; }

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  { say "x86_64-w64-mingw32-g++-posix not found (Debian package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)"; exit 1; }
command -v ninja >/dev/null || { say "ninja not found (Debian package ninja-build)"; exit 1; }

prefix="$("$root/scripts/windows-deps.sh")"
mkdir -p "$out"
# Another prefix (new library versions): configure afresh.
if [ "$(cat "$out/.prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
  echo "$prefix" >"$out/.prefix"
fi
if [ ! -f "$out/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DZEMTALLY_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DZEMTALLY_BUILD_TESTS=OFF \
    "$@" >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; exit 1; }
fi
cmake --build "$out" --parallel "$(nproc)" --target zemtally-agent >&2
exe="$out/src/zemtally-agent.exe"

. "$root/scripts/windows-check-lib.sh"
only_windows_dlls "$exe"
only_windows_dlls "${exe%.exe}.com"
say "imports only Windows' own DLLs: $windows_dlls"
echo "$exe"
